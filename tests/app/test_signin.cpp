// Signing up, in and out through the page's commands, against the fake service over HTTPS.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "accounts.hpp"
#include "auth/token.hpp"
#include "base/data_dir.hpp"
#include "friends/records.hpp"
#include "signin_pc.hpp"

using namespace ulvo;
using namespace std::chrono_literals;
using fake::Accounts;
using fake::AccountSpec;
using fake::SecondStep;
using test::Pc;
namespace fs = std::filesystem;

namespace {

// The fixture's add gives this password to the accounts it makes, and the sign-in calls below send
// it, so a refusal in these tests never comes from a wrong password.
constexpr const char* kPassword = "a long enough secret";
constexpr const char* kUnexpected = "The server sent an unexpected answer.";

const json::Value kDone = {{"step", "done"}};
// An inner pair of braces around a key and value makes an object, so "first" holds {"step":
// "signin"}. The answers are compared whole: a key too many fails a test just as a missing one
// does.
const json::Value kSignedOut = {{"first", {{"step", "signin"}}}, {"signed_in", false}};
const json::Value kSignedIn = {{"signed_in", true}};
const json::Value kBadName = {{"code", "bad_username"}, {"message", "Username: 3 to 16 letters, numbers or underscores."}};

// Members are destroyed in reverse order, so accounts goes before the fake service it was built
// on. A Pc is a local of the test body and is gone before either of them. Keep fake declared ahead
// of accounts.
class Signin : public ::testing::Test {
 protected:
  // Sets up one account at the fake service. The step decides what a sign-in asks for after the
  // password, and an empty username leads to the step where the user picks one.
  void add(std::string email, SecondStep step = SecondStep::None, std::string username = "someone") {
    AccountSpec setup;
    setup.email = std::move(email);
    setup.username = std::move(username);
    setup.password = kPassword;
    setup.second_step = step;
    setup.authenticator = true;
    // Two codes, so that spending one still leaves one to compare with afterwards.
    setup.recovery_codes = {"rc-one", "rc-two"};
    accounts.add(std::move(setup));
  }
  // Counts over the whole life of the fake service, across all Pc objects of a test. Tests that
  // loop or sign in more than once must therefore expect running totals or take a count beforehand
  // and compare.
  std::size_t count(const char* method, const std::string& path) const { return fake.requests(method, path).size(); }

  test::DataFolderGuard folder;
  fake::FakeService fake;
  Accounts accounts{fake};
};

// Returns a copy, so the hold on the session ends with this function and the next command can take
// it. A locked session and one with no sign-in waiting both give nullopt, but the locked one also
// records a failure.
std::optional<PendingSignIn> pending_of(Pc& pc) {
  auto s = pc.session();
  EXPECT_TRUE(s) << "the session is still locked";
  if (!s || !(*s)->pending) return std::nullopt;
  return (*s)->pending;
}

// Follows one sign-up through its steps: the register request, a refused and then an accepted mail
// code, the recovery codes, and finally the signed-in state with the user's own record.
TEST_F(Signin, SignUpConfirmsTheAddressThenShowsTheRecoveryCodes) {
  Pc pc(fake);
  // The address carries spaces, a tab and capitals on purpose. Both the request and the waiting
  // sign-in must hold it trimmed and in lower case.
  auto a = pc.call("auth_sign_up",
                   {{"email", "  Ann.Lee@Example.COM\t"}, {"username", "ann_lee"}, {"password", kPassword}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, json::Value({{"step", "email"}}));

  auto reg = fake.requests("POST", "/auth/register");
  ASSERT_EQ(reg.size(), 1u);
  auto body = reg[0].json();
  EXPECT_EQ(body["email"], "ann.lee@example.com");
  EXPECT_EQ(body["username"], "ann_lee");
  // Lengths of padded Base64: 16 bytes give 24 characters and 32 bytes give 44.
  EXPECT_EQ(body["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(body["prehash"].get<std::string>().size(), 44u);
  EXPECT_EQ(body["device"]["pub"].get<std::string>().size(), 44u);
  EXPECT_TRUE(fs::is_regular_file(pc.file("device.bin")));  // made by the first attempt
  auto pending = pending_of(pc);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->email, "ann.lee@example.com");
  // The prehash has to wait along with the ticket, because the authenticator request that follows
  // the accepted code sends the same one.
  EXPECT_TRUE(pending->prehash);

  auto wrong = pc.call("auth_verify", {{"method", "email"}, {"code", "000000"}});
  EXPECT_EQ(wrong.code(), "bad_code");
  EXPECT_TRUE(pending_of(pc)) << "a refused code keeps the sign-in waiting";

  auto code = accounts.email_code("ann.lee@example.com");
  ASSERT_TRUE(code);
  // The code is padded with a space and a newline. The request checked below must carry it bare.
  a = pc.call("auth_verify", {{"method", "email"}, {"code", " " + *code + "\n"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, json::Value({{"step", "recovery"}, {"codes", accounts.recovery_codes("ann.lee@example.com")}}));
  EXPECT_EQ(fake.requests("POST", "/auth/verify").back().json()["code"], *code);
  EXPECT_FALSE(pending_of(pc));
  EXPECT_TRUE(pc.c->signed_in.load());

  // The authenticator comes with the prehash of the password just chosen.
  auto totp = fake.requests("POST", "/security/totp");
  ASSERT_EQ(totp.size(), 1u);
  EXPECT_EQ(totp[0].json()["prehash"], body["prehash"]);
  EXPECT_TRUE(fs::is_regular_file(pc.file("totp.bin")));

  EXPECT_EQ(pc.call("auth_codes_saved").value, kDone);
  EXPECT_EQ(pc.call("session_state").value, kSignedIn);
  auto me = pc.call("me");
  ASSERT_TRUE(me.ok) << me.value.dump();
  EXPECT_EQ(me.value["username"], "ann_lee");
  EXPECT_EQ(me.value["email"], "ann.lee@example.com");
  EXPECT_EQ(me.value["has_password"], true);
  EXPECT_TRUE(me.value["device_id"].is_string());
  EXPECT_TRUE(me.value["by_username"].is_null());
}

// Runs the mail code, the authenticator code and a recovery code through the same path: sign in,
// get one wrong code refused, then finish with the right one.
TEST_F(Signin, EachSecondStepTakesItsOwnCodeOnce) {
  struct Case {
    const char* email;
    SecondStep step;
    const char* method;
    // A function and not a string, because the table is built before the accounts exist, and the
    // code can only be asked for once the sign-in has been started.
    std::function<std::string(const Accounts&, const std::string&)> code;
  };
  const Case cases[] = {
      {"mail@x.io", SecondStep::Email, "email", [](auto& a, auto& e) { return *a.email_code(e); }},
      {"totp@x.io", SecondStep::Guard, "code", [](auto& a, auto& e) { return a.authenticator_code(e); }},
      {"rec@x.io", SecondStep::Guard, "recovery", [](auto&, auto&) { return std::string("rc-two"); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    add(k.email, k.step);
    Pc pc(fake);
    auto first = pc.call("auth_sign_in", {{"email", k.email}, {"password", kPassword}});
    ASSERT_TRUE(first.ok) << first.value.dump();
    if (k.step == SecondStep::Guard) {
      // The number comes from the service's own ticket, so the page is checked against what the
      // approving device would have to match.
      auto number = accounts.ticket_number(*accounts.last_ticket(k.email));
      EXPECT_EQ(first.value, json::Value({{"step", "guard"}, {"number", *number}, {"methods", {"code", "recovery"}}}));
    } else {
      EXPECT_EQ(first.value, json::Value({{"step", "email"}}));
    }

    // Read after the sign-in has set its step, so the checks below measure the verify calls alone:
    // a refused code leaves it at gen, an accepted one makes it gen + 1.
    const std::uint64_t gen = pc.c->signin_gen.load();
    EXPECT_EQ(pc.call("auth_verify", {{"method", k.method}, {"code", "999999x"}}).code(), "bad_code");
    EXPECT_EQ(pc.c->signin_gen.load(), gen) << "a refused code leaves the approval poll running";
    auto a = pc.call("auth_verify", {{"method", k.method}, {"code", k.code(accounts, k.email)}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value, kDone);
    EXPECT_EQ(pc.c->signin_gen.load(), gen + 1);
    EXPECT_TRUE(pc.c->signed_in.load());
    EXPECT_EQ(pc.call("session_state").value, kSignedIn);
    // The code ended the sign-in and with it the approval poll (one request may have been under
    // way).
    const std::string polled = "/auth/ticket/" + accounts.last_ticket(k.email).value_or("");
    const auto seen = count("GET", polled);
    // Ten poll periods are long enough for a poll left running to send several requests, which
    // would break the limit of one more than was seen.
    std::this_thread::sleep_for(10 * test::quick_timings().ticket_poll_period);
    EXPECT_LE(count("GET", polled), seen + 1);
  }
  // The account began with rc-one and rc-two and the last case spent rc-two, so rc-one must be all
  // that is left.
  EXPECT_EQ(accounts.recovery_codes("rec@x.io"), std::vector<std::string>{"rc-one"}) << "a recovery code is used up";
}

// An account without a user name stops at the username step. The ticket from the sign-in has to
// survive refused names and is used up by the first accepted one.
TEST_F(Signin, UserNameStepChecksTheNameAndEndsTheSignIn) {
  add("nameless@x.io", SecondStep::None, "");
  add("other@x.io", SecondStep::None, "taken_name");
  Pc pc(fake);
  auto a = pc.call("auth_sign_in", {{"email", "nameless@x.io"}, {"password", kPassword}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, json::Value({{"step", "username"}}));
  const std::string ticket = pending_of(pc)->ticket;
  // Taken after the sign-in, which has run checks of its own, so that any later rise would come
  // from the username calls.
  const auto checks = count("POST", "/pow");

  // Three characters are long enough, so it is the hyphen that gets this name refused. The PC
  // decides that itself and sends nothing, whereas a taken name can only be refused by the
  // service.
  auto bad = pc.call("auth_username", {{"username", "a-b"}});
  EXPECT_EQ(bad.value, kBadName);
  EXPECT_EQ(count("POST", "/auth/username"), 0u);
  EXPECT_EQ(pc.call("auth_username", {{"username", "taken_name"}}).code(), "username_taken");
  EXPECT_TRUE(pending_of(pc)) << "a refused name keeps the sign-in waiting";

  const std::uint64_t gen = pc.c->signin_gen.load();
  a = pc.call("auth_username", {{"username", "fresh_name"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, kDone);
  EXPECT_EQ(fake.requests("POST", "/auth/username").back().json(),
            json::Value({{"ticket", ticket}, {"username", "fresh_name"}}));
  // Unlike auth_verify and auth_cancel, finishing with a user name leaves this counter alone.
  EXPECT_EQ(pc.c->signin_gen.load(), gen);
  EXPECT_EQ(count("POST", "/pow"), checks) << "a user name needs no bot check";
  EXPECT_EQ(pc.call("me").value["username"], "fresh_name");
  // The name itself is acceptable. The refusal shows that the ticket went away with the finished
  // sign-in.
  EXPECT_EQ(pc.call("auth_username", {{"username", "again_name"}}).code(), "no_ticket");
}

TEST_F(Signin, CancelEndsTheWaitingSignIn) {
  add("wait@x.io", SecondStep::Email);
  Pc pc(fake);
  ASSERT_TRUE(pc.call("auth_sign_in", {{"email", "wait@x.io"}, {"password", kPassword}}).ok);
  const std::uint64_t gen = pc.c->signin_gen.load();

  auto a = pc.call("auth_cancel");
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(pc.c->signin_gen.load(), gen + 1);
  // Cancel raises this flag whatever kind of sign-in was waiting; here it was one by password.
  EXPECT_TRUE(pc.c->discord_cancel.share()->load());
  EXPECT_FALSE(pending_of(pc));

  // This is the very code the service sent, so the refusal can only come from the PC having
  // dropped its ticket. The count below confirms that no request went out.
  auto v = pc.call("auth_verify", {{"method", "email"}, {"code", *accounts.email_code("wait@x.io")}});
  EXPECT_EQ(v.value, json::Value({{"code", "no_ticket"}, {"message", "This sign-in expired. Start again."}}));
  EXPECT_EQ(count("POST", "/auth/verify"), 0u);
  // One check for the salt request and one for the login make two; the refused verify must not add
  // a third.
  EXPECT_EQ(count("POST", "/pow"), 2u) << "only the sign-in's own checks ran";
}

// One signed-out Pc runs through all the rows, and the service's log must still be empty at the
// end. A command that starts asking the service before its own checks are done fails here.
TEST_F(Signin, CommandsRefuseBeforeAnyRequest) {
  Pc pc(fake);
  struct Case {
    const char* command;
    json::Value args;
    // Null has two meanings. With ok set it is the expected answer itself; without ok it stands
    // for a weak_password refusal, of which only the code is compared.
    json::Value answer;
    bool ok = false;
  };
  // Method names are matched by exact case: "Code" is unknown, while "recovery" is accepted and
  // gets as far as the missing ticket.
  const Case cases[] = {
      // The name is judged before the password.
      {"auth_sign_up", {{"email", "a@x.io"}, {"username", "no"}, {"password", "short"}}, kBadName},
      {"auth_sign_up", {{"email", "a@x.io"}, {"username", "fine_name"}, {"password", "short"}}, nullptr},
      {"auth_verify", {{"method", "Code"}, {"code", "1"}}, {{"code", "error"}, {"message", "Unknown method."}}},
      {"auth_verify", {{"method", "recovery"}, {"code", "1"}},
       {{"code", "no_ticket"}, {"message", "This sign-in expired. Start again."}}},
      {"auth_username", {{"username", "x"}}, kBadName},
      {"me", json::Value::object(), {{"code", "signed_out"}, {"message", "Sign in to continue."}}},
      {"guard_pending", json::Value::object(), {{"code", "signed_out"}, {"message", "Sign in to continue."}}},
      {"guard_answer", {{"id", "g1"}, {"approve", true}},
       {{"code", "signed_out"}, {"message", "Sign in to continue."}}},
      {"auth_codes_saved", json::Value::object(), kDone, true},
      {"auth_cancel", json::Value::object(), nullptr, true},
      {"session_state", json::Value::object(), kSignedOut, true},
  };
  for (const auto& k : cases) {
    auto a = pc.call(k.command, k.args);
    EXPECT_EQ(a.ok, k.ok) << k.command << " " << a.value.dump();
    if (k.answer.is_null() && !k.ok)
      EXPECT_EQ(a.code(), "weak_password") << k.command;
    else
      EXPECT_EQ(a.value, k.answer) << k.command;
  }
  EXPECT_TRUE(fake.log().empty()) << (fake.log().empty() ? "" : fake.log().front().path);
}

TEST_F(Signin, ServerAnswersThatLeaveTheSignInUnfinished) {
  struct Case {
    const char* name;
    json::Value login_answer;
    json::Value answer;            // the step, or the error record
    // The ticket that must still be waiting afterwards, or nullopt if nothing may be left.
    std::optional<std::string> pending;
  };
  const json::Value unexpected = {{"code", "error"}, {"message", kUnexpected}};
  // A ticket is kept even when the step beside it can't be understood, but a step without a ticket
  // leaves nothing waiting. The "linked" answer reports done, yet it does not sign this PC in.
  const Case cases[] = {
      {"a link answer", {{"linked", true}, {"device_id", "d1"}}, kDone, std::nullopt},
      {"a ticket without a step", {{"ticket", "t9"}}, unexpected, "t9"},
      {"a step in the wrong case", {{"ticket", "t9"}, {"pending", "Guard"}}, unexpected, "t9"},
      {"a step without a ticket", {{"pending", "username"}}, unexpected, std::nullopt},
      {"an e-mail step drops the rest", {{"ticket", "t8"}, {"pending", "email"}, {"number", 5}, {"methods", {"code"}}},
       {{"step", "email"}}, "t8"},
      {"an approval without number or methods", {{"ticket", "t7"}, {"pending", "guard"}},
       {{"step", "guard"}, {"number", nullptr}, {"methods", json::Value::array()}}, "t7"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Pc pc(fake);
    fake.script("POST", "/auth/login", fake::Answer::json(k.login_answer));
    auto a = pc.call("auth_sign_in", {{"email", "n@x.io"}, {"password", kPassword}});
    EXPECT_EQ(a.value, k.answer);
    auto p = pending_of(pc);
    // Turns the waiting sign-in into its ticket or nullopt, so that one comparison covers both
    // whether something is waiting and which ticket it holds.
    EXPECT_EQ(p ? std::optional(p->ticket) : std::nullopt, k.pending);
    if (p) {
      EXPECT_EQ(p->email, "n@x.io");
    }
    EXPECT_FALSE(pc.c->signed_in.load());
  }
  EXPECT_EQ(count("POST", "/auth/challenge"), 0u) << "nothing here finished a sign-in";
}

// A device_id marks the login as finished, and a ticket or step sent along with it is ignored.
// Recovery codes are shown only if the list has entries; an empty list is the same as none.
TEST_F(Signin, FinishedAnswersSignInWhateverElseTheyHold) {
  add("done@x.io");
  Pc pc(fake);
  pc.sign_in("done@x.io", kPassword);  // makes the device known to the service
  struct Case {
    json::Value login_answer;
    json::Value step;
  };
  const Case cases[] = {
      {{{"device_id", "d"}, {"ticket", "t5"}, {"pending", "guard"}}, kDone},
      {{{"device_id", "d"}, {"recovery_codes", json::Value::array()}}, kDone},
      {{{"device_id", "d"}, {"recovery_codes", {"c1"}}}, {{"step", "recovery"}, {"codes", {"c1"}}}},
  };
  // Taken after the first sign-in, so the three scripted ones must leave it as it is.
  const std::uint64_t gen = pc.c->signin_gen.load();
  for (const auto& k : cases) {
    fake.script("POST", "/auth/login", fake::Answer::json(k.login_answer));
    auto a = pc.call("auth_sign_in", {{"email", "done@x.io"}, {"password", kPassword}});
    EXPECT_EQ(a.value, k.step);
    EXPECT_FALSE(pending_of(pc));
  }
  EXPECT_EQ(pc.c->signin_gen.load(), gen) << "no approval poll started";
  EXPECT_EQ(count("GET", "/auth/ticket/t5"), 0u);
}

TEST_F(Signin, EachProofIsRenewedOnceWhenRefused) {
  add("pow@x.io");
  Pc pc(fake);
  // Both requests are refused once and then succeed. Salt takes check, refusal, check, success,
  // and the login does the same, which makes four checks, two salt requests and two logins.
  fake.script("POST", "/auth/salt", fake::FakeService::pow_invalid());
  fake.script("POST", "/auth/login", fake::FakeService::pow_invalid());
  pc.sign_in("pow@x.io", kPassword);
  EXPECT_EQ(count("POST", "/pow"), 4u);
  EXPECT_EQ(count("POST", "/auth/salt"), 2u);
  EXPECT_EQ(count("POST", "/auth/login"), 2u);

  // Two refusals in a row exhaust the single renewal, so the error reaches the page. The logins go
  // from two to four, with no third try.
  fake.script("POST", "/auth/login", fake::FakeService::pow_invalid(), 2);
  auto a = pc.call("auth_sign_in", {{"email", "pow@x.io"}, {"password", kPassword}});
  EXPECT_EQ(a.code(), "pow_invalid");
  EXPECT_EQ(count("POST", "/auth/login"), 4u);
}

TEST_F(Signin, BadSaltStopsBeforeTheLogin) {
  // Three ways to fail strict Base64: too few characters, no closing padding, and a last letter
  // before the padding that sets bits no byte uses.
  for (const char* salt : {"abc", "AAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAB=="}) {
    Pc pc(fake);
    fake.script("POST", "/auth/salt", fake::Answer::json({{"salt", salt}}));
    auto a = pc.call("auth_sign_in", {{"email", "s@x.io"}, {"password", kPassword}});
    EXPECT_EQ(a.value, json::Value({{"code", "error"}, {"message", "The server sent a bad salt."}})) << salt;
  }
  EXPECT_EQ(count("POST", "/auth/login"), 0u);
}

// Signs in on one Pc, carries its data folder over to a second and checks that session_state alone
// brings the session back, also after a first try that the service turned down.
TEST_F(Signin, SessionIsRestoredAtStartFromTheDeviceKey) {
  add("back@x.io");
  test::TempDir saved;
  std::string pub;
  {
    Pc first(fake);
    first.sign_in("back@x.io", kPassword);
    pub = fake.requests("POST", "/auth/login").back().json()["device"]["pub"];
    // Copied while first still exists, because the second Pc gets a folder of its own and the
    // files have to outlast this block.
    fs::copy(first.dir.path() / "ULVO", saved / "ULVO");
  }
  Pc pc(fake);  // the same PC started again
  // The files arrive after pc is built but before its first command. That is early enough, since
  // the restore happens in the session_state call.
  fs::copy(saved / "ULVO", pc.dir.path() / "ULVO");
  const auto totp_before = count("POST", "/security/totp");

  // Only one challenge fails. The first session_state reports signed out but keeps the key, so the
  // next call can try again and succeed.
  fake.script("POST", "/auth/challenge", fake::Answer::error(503, "down", "Down for a moment."));
  EXPECT_EQ(pc.call("session_state").value, kSignedOut);
  EXPECT_TRUE(fs::exists(pc.file("device.bin"))) << "a failed restore keeps the key";
  EXPECT_FALSE(pc.c->signed_in.load());

  EXPECT_EQ(pc.call("session_state").value, kSignedIn);
  // The same public key as at the first login shows that the saved key was used and no new one
  // made.
  EXPECT_EQ(fake.requests("POST", "/auth/challenge").back().json()["pub"], pub);
  EXPECT_EQ(count("POST", "/security/totp"), totp_before) << "this PC has its authenticator";
  const auto challenges = count("POST", "/auth/challenge");
  const auto reads = count("GET", "/me");
  EXPECT_EQ(pc.call("session_state").value, kSignedIn);
  EXPECT_EQ(count("POST", "/auth/challenge"), challenges) << "a signed-in state answers without a request";
  EXPECT_EQ(count("GET", "/me"), reads);
}

TEST_F(Signin, AuthenticatorIsFetchedOnlyWhenThisPcHasNone) {
  add("auth@x.io");
  Pc pc(fake);
  // Being a folder, it must not count as an authenticator already held, so the sign-in still asks
  // the service for one.
  fs::create_directories(pc.file("totp.bin"));  // a folder is no authenticator file
  pc.sign_in("auth@x.io", kPassword);
  ASSERT_EQ(count("POST", "/security/totp"), 1u);
  EXPECT_TRUE(fake.requests("POST", "/security/totp")[0].json().contains("prehash"));
  fs::remove(pc.file("totp.bin"));

  // Restored without a password at hand: only an account without a password gets one.
  struct Case {
    bool has_password;
    std::size_t requests;
  };
  // The order matters, because the request count runs on and the password stays removed. With a
  // password the count stays at the 1 from the sign-in and no file appears; without one it rises
  // to 2 and totp.bin is written.
  for (const Case k : {Case{true, 1}, Case{false, 2}}) {
    if (!k.has_password) accounts.remove_password("auth@x.io");
    Pc again(fake);
    fs::create_directories(again.file(""));
    // Only the device key is carried over, so each new Pc can restore its session but starts
    // without an authenticator.
    fs::copy_file(pc.file("device.bin"), again.file("device.bin"));
    EXPECT_EQ(again.call("session_state").value, kSignedIn);
    ASSERT_EQ(count("POST", "/security/totp"), k.requests);
    EXPECT_EQ(fs::exists(again.file("totp.bin")), !k.has_password);
  }
  // There is no password at hand, so the body is empty where the earlier request carried a
  // prehash.
  EXPECT_EQ(fake.requests("POST", "/security/totp").back().json(), json::Value::object());
}

// Asks for tokens until the sign-out has answered, then once more; gives that last outcome.
rt::Task<std::string> keep_asking(CoreRef c, std::shared_ptr<std::atomic<bool>> over) {
  for (;;) {
    // Read before asking for the token, not after. Only then is the last request sure to have
    // begun after the sign-out answered; otherwise a token fetched just before it could be
    // reported as the final outcome.
    const bool last = over->load();
    auto token = co_await access_token(c);
    if (last) co_return token ? std::string("token") : token.error().code;
    co_await rt::sleep_for(1ms);
  }
}

std::move_only_function<void(std::expected<std::string, std::exception_ptr>)> collect(std::string& into,
                                                                                      std::atomic<int>& finished) {
  // Keeps references, so the string and the counter must outlive the task. The string is written
  // before the counter goes up, so whoever sees the full count can read all results. A task that
  // ended in an exception gives "lost".
  return [&into, &finished](std::expected<std::string, std::exception_ptr> r) {
    into = r ? *r : "lost";
    ++finished;
  };
}

// Starts ten token loops before the sign-out and ten after it, so that requests meet it at
// different moments. Whatever the timing, no key, token or file may be left and each loop must end
// with signed_out.
TEST_F(Signin, SignOutRacingTokenRequestsLeavesNoKeyBehind) {
  add("out@x.io");
  Pc pc(fake);
  pc.sign_in("out@x.io", kPassword);
  ASSERT_TRUE(fs::exists(pc.file("device.bin")));
  ASSERT_TRUE(fs::exists(pc.file("totp.bin")));
  // An expired token sends every request below to the device key.
  {
    // The block gives the session back before the loops start, since they need it themselves.
    auto s = pc.session();
    ASSERT_TRUE(s);
    (*s)->token_expiry = pc.c->clock->steady_now();
  }

  auto over = std::make_shared<std::atomic<bool>>(false);
  auto [reply, log] = test::make_reply();
  // Sized once and never grown: the callbacks hold references to its elements, which a
  // reallocation would leave dangling.
  std::vector<std::string> last(20);
  std::atomic<int> finished{0};
  for (int i = 0; i < 10; ++i) pc.c->runtime->spawn<std::string>(keep_asking(pc.c, over), collect(last[i], finished));
  dispatch_command(pc.c, "sign_out", "{}", std::move(reply));
  for (int i = 10; i < 20; ++i) pc.c->runtime->spawn<std::string>(keep_asking(pc.c, over), collect(last[i], finished));
  // Also drives the loops to their end: they run on until over is set, which happens here once the
  // sign-out has replied. Waiting for all 20 keeps last and finished alive for the callbacks.
  ASSERT_TRUE(pc.app->drain_until([&] {
    if (log->count() > 0) over->store(true);
    return finished == 20;
  }));
  EXPECT_TRUE(log->first().resolved);
  EXPECT_EQ(log->first().json, "null");
  for (const auto& code : last) EXPECT_EQ(code, "signed_out") << "a request after the sign-out found a session";

  EXPECT_FALSE(fs::exists(pc.file("device.bin")));
  EXPECT_FALSE(fs::exists(pc.file("totp.bin")));
  {
    auto s = pc.session();
    ASSERT_TRUE(s);
    EXPECT_FALSE((*s)->key);
    EXPECT_FALSE((*s)->token);
    EXPECT_FALSE((*s)->me);
  }
  EXPECT_FALSE(pc.c->signed_in.load());
  EXPECT_TRUE(pc.c->services_stop.share()->load());

  auto logout = fake.requests("POST", "/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  const auto issued = accounts.auth().tokens();
  const std::string bearer = logout[0].header("authorization").value_or("");
  // The prefix is tested first because substr(7), which cuts off "Bearer ", would throw on an
  // empty header.
  EXPECT_TRUE(bearer.starts_with("Bearer ") && std::count(issued.begin(), issued.end(), bearer.substr(7)) == 1)
      << "the logout carries a token the service issued";
  EXPECT_TRUE(accounts.device_keys("out@x.io").empty());
  EXPECT_EQ(pc.events("signed_out"), std::vector<json::Value>{nullptr});
  EXPECT_EQ(pc.call("session_state").value, kSignedOut) << "nothing is left to restore";
}

TEST_F(Signin, SignOutWhileSignedOutStillClearsTheFiles) {
  Pc pc(fake);
  fs::create_directories(pc.file(""));
  ASSERT_FALSE(write_atomic(pc.file("device.bin"), std::string_view("not a protected key")));
  ASSERT_FALSE(write_atomic(pc.file("totp.bin"), std::string_view("not a protected uri")));
  ASSERT_FALSE(write_atomic(pc.file("updates.json"), std::string_view("[]")));
  ASSERT_FALSE(write_atomic(pc.file("updates_seen.json"), std::string_view(R"({"g1": 2})")));
  pc.c->friends.set(FriendsResp{});
  pc.c->games_cache.set(std::vector<ApiGame>{});
  const std::uint64_t gen = pc.c->signin_gen.load();
  auto a = pc.call("sign_out");
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_FALSE(pc.c->friends.copy()) << "the next account must not see these friends";
  EXPECT_FALSE(pc.c->games_cache.copy()) << "nor this library";
  EXPECT_FALSE(fs::exists(pc.file("updates.json"))) << "nor its games' patch notes";
  EXPECT_FALSE(fs::exists(pc.file("updates_seen.json"))) << "nor the versions it has seen";
  EXPECT_EQ(pc.c->signin_gen.load(), gen + 1);
  EXPECT_FALSE(fs::exists(pc.file("device.bin")));
  EXPECT_FALSE(fs::exists(pc.file("totp.bin")));
  EXPECT_EQ(pc.events("signed_out").size(), 1u);
  EXPECT_EQ(count("POST", "/auth/logout"), 0u);
}

// Stops a sign-in at three points on its way, signs out meanwhile and then lets it go on. The late
// sign-in must fail and must not put back what the sign-out cleared.
TEST_F(Signin, SignOutWhileASignInFinishesLeavesItSignedOut) {
  add("race@x.io");
  for (const char* step : {"token", "me", "authenticator"}) {
    SCOPED_TRACE(step);
    auto hold = std::make_shared<test::Hold>(step);
    Pc pc(fake, test::quick_timings(), nullptr, hold->pause());
    auto [reply, log] = test::make_reply();
    const json::Value args = {{"email", "race@x.io"}, {"password", kPassword}};
    // Dispatched directly because pc.call waits for the answer, and this one can't come until the
    // hold is released.
    dispatch_command(pc.c, "auth_sign_in", json::compact(args), std::move(reply));
    ASSERT_TRUE(pc.app->drain_until([&] { return hold->reached.load(); }));

    // The sign-out has to answer while the sign-in is still held, so it must not wait for it to
    // finish.
    EXPECT_TRUE(pc.call("sign_out").ok);
    hold->release();
    ASSERT_TRUE(pc.app->drain_until([&] { return log->count() > 0; }));
    // The sign-in gets its answer, but as an error: reporting success would show the page a
    // session that no longer exists.
    EXPECT_FALSE(log->first().resolved) << log->first().json;

    EXPECT_FALSE(fs::exists(pc.file("totp.bin")));
    EXPECT_FALSE(fs::exists(pc.file("device.bin")));
    EXPECT_FALSE(pc.c->signed_in.load());
    EXPECT_TRUE(pc.c->services_stop.share()->load()) << "no loops run on";
    // Asked last, because this call would restore a session from a device key that the late
    // sign-in had left behind.
    EXPECT_EQ(pc.call("session_state").value, kSignedOut);
    EXPECT_EQ(pc.call("me").code(), "signed_out");
  }
}

}  // namespace
