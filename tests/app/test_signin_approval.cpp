// Sign-ins that wait for another device's approval: both sides, against the fake service.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "accounts.hpp"
#include "signin_pc.hpp"

using namespace ulvo;
using namespace std::chrono_literals;
using fake::Accounts;
using fake::AccountSpec;
using fake::SecondStep;
using fake::TicketState;
using test::Pc;
namespace fs = std::filesystem;

namespace {

// Drives sign-ins that stop at the "guard" step until another device answers their ticket, all
// against a fake service. The fixture holds one account; a test signs a Pc in up to that step,
// then moves the ticket on through Accounts or a second Pc and reads the events the waiting Pc
// emits. Polling goes on after the sign-in call has returned, so tests count the requests the fake
// received and drain the app until a count or an event is reached. Checks that nothing happened
// first let further polls or time go by.
constexpr const char* kPassword = "a long enough secret";
constexpr const char* kEmail = "two@x.io";

class Approval : public ::testing::Test {
 protected:
  Approval() {
    AccountSpec setup;
    setup.email = kEmail;
    setup.username = "two_pcs";
    setup.password = kPassword;
    setup.second_step = SecondStep::Guard;
    // Gives the account a second way through the guard step: one PC can enter with a code, with no
    // other device signed in yet.
    setup.authenticator = true;
    accounts.add(std::move(setup));
  }
  // A running total since the fixture was built, so callers compare it with an earlier count.
  std::size_t polls(const std::string& ticket) const { return fake.requests("GET", "/auth/ticket/" + ticket).size(); }

  // Signs `pc` in up to the approval step; gives the ticket.
  std::string wait_for_approval(Pc& pc) {
    pc.enter();
    auto a = pc.call("auth_sign_in", {{"email", kEmail}, {"password", kPassword}});
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. A missing ticket becomes an empty string.
    EXPECT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["step"], "guard");
    return accounts.last_ticket(kEmail).value_or("");
  }

  // Drains until the ticket has been asked about `more` more times.
  bool wait_polls(Pc& pc, const std::string& ticket, std::size_t more) {
    // The target is fixed before draining: with 2 requests seen and `more` at 3, it waits for the
    // fifth.
    const std::size_t target = polls(ticket) + more;
    return pc.app->drain_until([&] { return polls(ticket) >= target; });
  }

  // Order matters: `accounts` is built on `fake`, so it must be declared after it, and is
  // destroyed before it.
  test::DataFolderGuard folder;
  fake::FakeService fake;
  Accounts accounts{fake};
};

TEST_F(Approval, OnePcApprovesTheOtherWithTheRightNumber) {
  Pc first(fake);
  wait_for_approval(first);
  auto done = first.call("auth_verify", {{"method", "code"}, {"code", accounts.authenticator_code(kEmail)}});
  ASSERT_EQ(done.value, json::Value({{"step", "done"}}));

  Pc second(fake);
  auto step = second.call("auth_sign_in", {{"email", kEmail}, {"password", kPassword}});
  // Read after the second sign-in, so the account's latest ticket is the one `second` waits on and
  // not the first PC's.
  const std::string ticket = *accounts.last_ticket(kEmail);
  const std::uint32_t right = *accounts.ticket_number(ticket);
  EXPECT_EQ(step.value, json::Value({{"step", "guard"}, {"number", right}, {"methods", {"code"}}}))
      << "the waiting PC shows the number to pick";

  first.enter();
  auto list = first.call("guard_pending");
  ASSERT_TRUE(list.ok) << list.value.dump();
  ASSERT_EQ(list.value.size(), 1u);
  const auto item = list.value[0];
  // The latest login request came from `second`, so the list must name the device that is waiting,
  // not the one that is asked.
  EXPECT_EQ(item["device"], fake.requests("POST", "/auth/login").back().json()["device"]["name"]);
  EXPECT_EQ(item["place"], "127.0.0.1");
  // Present-day times are near 1.7e12 in milliseconds and 1.7e9 in seconds, so this bound tells
  // the two apart.
  EXPECT_LT(item["created"].get<std::uint64_t>(), 100'000'000'001ULL) << "milliseconds become seconds";
  EXPECT_NE(std::find(item["numbers"].begin(), item["numbers"].end(), right), item["numbers"].end());
  // The first PC's approvals loop shows the same list by itself.
  ASSERT_TRUE(first.wait_events("guard_pending"));
  EXPECT_EQ(first.events("guard_pending").back(), list.value);

  const std::string id = item["id"];
  // A missing number and a number of 0 are different answers. Both reach the service, as the two
  // recorded bodies show, and neither uses up the approval: the right number still works below.
  EXPECT_EQ(first.call("guard_answer", {{"id", id}, {"approve", true}}).code(), "wrong_number");
  EXPECT_EQ(first.call("guard_answer", {{"id", id}, {"approve", true}, {"number", 0}}).code(), "wrong_number");
  auto sent = fake.requests("POST", "/guard/" + id);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json(), json::Value({{"approve", true}}));
  EXPECT_EQ(sent[1].json(), json::Value({{"approve", true}, {"number", 0}}));
  EXPECT_TRUE(sent[1].header("authorization").has_value());

  // The old count is the index of the first event after the answer: with 3 events before, after[3]
  // is the first new one.
  const auto events_before = first.events("guard_pending").size();
  auto yes = first.call("guard_answer", {{"id", id}, {"approve", true}, {"number", right}});
  ASSERT_TRUE(yes.ok) << yes.value.dump();
  EXPECT_TRUE(yes.value.is_null());
  auto after = first.events("guard_pending");
  ASSERT_GT(after.size(), events_before);
  EXPECT_EQ(after[events_before], json::Value::array()) << "the answered approval is cleared at once";

  second.enter();
  ASSERT_TRUE(second.wait_events("auth_step"));
  EXPECT_EQ(second.events("auth_step"), std::vector<json::Value>{json::Value({{"step", "done"}})});
  EXPECT_TRUE(second.c->signed_in.load());
  EXPECT_EQ(second.call("session_state").value, json::Value({{"signed_in", true}}));
  EXPECT_TRUE(fs::exists(second.file("device.bin")));
  EXPECT_TRUE(fs::exists(second.file("totp.bin"))) << "the prehash of the waiting sign-in served the authenticator";
  // One key for each PC: the first got in by code, the second by approval.
  EXPECT_EQ(accounts.device_keys(kEmail).size(), 2u);
  EXPECT_TRUE(second.events("guard").empty());
}

TEST_F(Approval, PollEndsWithAGuardEventWhenNotApproved) {
  struct Case {
    const char* name;
    std::function<void(const std::string& ticket)> act;
    json::Value event;
  };
  // Only a denial is reported as "denied". A ticket the service expired, one nobody answered and
  // one whose polls got 503 throughout all end as "expired".
  const Case cases[] = {
      {"denied", [&](auto& t) { accounts.set_ticket_state(t, TicketState::Denied); }, {{"state", "denied"}}},
      {"expired by the service", [&](auto& t) { accounts.set_ticket_state(t, TicketState::Expired); },
       {{"state", "expired"}}},
      {"waiting past the limit", [](auto&) {}, {{"state", "expired"}}},
      {"service unreachable to the end",
       [&](auto& t) { fake.script("GET", "/auth/ticket/" + t, fake::Answer::error(503, "down", "Down."), -1); },
       {{"state", "expired"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto timings = test::quick_timings();
    // Short, so that the cases in which the ticket never reaches an end state finish quickly.
    timings.ticket_poll_limit = 300ms;
    Pc pc(fake, timings);
    // A new sign-in for each case gives it its own ticket, and the 503 script is tied to that
    // ticket's path, so it does not reach the other cases.
    const std::string ticket = wait_for_approval(pc);
    k.act(ticket);
    ASSERT_TRUE(pc.wait_events("guard"));
    // Comparing the whole list also catches a second event for the same ticket.
    EXPECT_EQ(pc.events("guard"), std::vector<json::Value>{k.event});
    EXPECT_TRUE(pc.events("auth_step").empty());
    EXPECT_FALSE(pc.c->signed_in.load());
  }
}

TEST_F(Approval, ApprovedSignInThatCannotFinishReportsItsError) {
  Pc pc(fake);
  const std::string ticket = wait_for_approval(pc);
  // "approved" without a device id is no approval yet.
  accounts.set_ticket_state(ticket, TicketState::Approved);
  // Three more requests show that polling went on after the state changed, so the empty event list
  // below is not just a look taken too early.
  ASSERT_TRUE(wait_polls(pc, ticket, 3));
  EXPECT_TRUE(pc.events("guard").empty());

  // Scripted before the approval; the other way round, a poll could finish the sign-in before the
  // failure is in place.
  fake.script("POST", "/auth/challenge", fake::Answer::error(503, "down", "Down for a moment."), -1);
  accounts.approve(ticket);
  ASSERT_TRUE(pc.wait_events("guard"));
  EXPECT_EQ(pc.events("guard"),
            std::vector<json::Value>{json::Value({{"message", "Down for a moment."}, {"state", "expired"}})});
  EXPECT_FALSE(pc.c->signed_in.load());
  auto s = pc.session();
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->pending) << "the approved sign-in was taken out";
}

// A sign-out while the approved sign-in finishes: it ends there, with no event of its own.
TEST_F(Approval, SignOutWhileTheApprovedSignInFinishesEndsItSilently) {
  auto hold = std::make_shared<test::Hold>("me");
  Pc pc(fake, test::quick_timings(), nullptr, hold->pause());
  const std::string ticket = wait_for_approval(pc);
  accounts.approve(ticket);
  // The sign-out must land in the middle of finishing, so the test waits until the hold is
  // reached, signs out, and only then releases it.
  ASSERT_TRUE(pc.app->drain_until([&] { return hold->reached.load(); }));
  EXPECT_TRUE(pc.call("sign_out").ok);
  hold->release();
  // The poll's task ends; with it the last reference it held to the Core.
  ASSERT_TRUE(pc.app->drain_until([&] { return pc.c.use_count() == 1; }));
  EXPECT_TRUE(pc.events("guard").empty());
  EXPECT_TRUE(pc.events("auth_step").empty());
  EXPECT_FALSE(pc.c->signed_in.load());
  EXPECT_FALSE(fs::exists(pc.file("totp.bin")));
  EXPECT_FALSE(fs::exists(pc.file("device.bin")));
}

TEST_F(Approval, StalePollsEndWithTheGeneration) {
  Pc pc(fake);
  const std::string older = wait_for_approval(pc);
  ASSERT_TRUE(wait_polls(pc, older, 2));
  const std::string newer = wait_for_approval(pc);
  ASSERT_TRUE(wait_polls(pc, newer, 3));
  // The older poll may have had one request under way when the newer step came.
  const std::size_t older_seen = polls(older);
  // Three more polls of the newer ticket give a surviving older poll the time to show itself in
  // the count.
  ASSERT_TRUE(wait_polls(pc, newer, 3));
  EXPECT_LE(polls(older), older_seen);

  ASSERT_TRUE(pc.call("auth_cancel").ok);
  const std::size_t newer_seen = polls(newer);
  // Either ticket's end would now show as an event, had a poll survived the cancel.
  accounts.approve(older);
  accounts.set_ticket_state(newer, TicketState::Denied);
  // There is no event to wait for here, so ten poll periods pass instead, and the drain then
  // handles what has queued up.
  std::this_thread::sleep_for(10 * test::quick_timings().ticket_poll_period);
  pc.app->drain();
  // One request may already have been under way at the cancel.
  EXPECT_LE(polls(newer), newer_seen + 1);
  EXPECT_TRUE(pc.events("guard").empty());
  EXPECT_TRUE(pc.events("auth_step").empty());
  EXPECT_FALSE(pc.c->signed_in.load());
}

}  // namespace
