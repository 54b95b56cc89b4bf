// Friend requests, answers and codes; reports; invites and the find-me setting: the page's
// commands against the fake service's community side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "friends/reports.hpp"
#include "friends/requests.hpp"
#include "friends_pc.hpp"

using namespace ulvo;
using test::Pc;

namespace {

// The refusals are compared as whole objects, so both the code and the exact wording are pinned.
// In the table below, input containing a plain ASCII dash is answered as a mistyped code, and
// other bad input as a bad user name.
const json::Value kBadCode = {{"code", "error"}, {"message", "A friend code looks like ABCD-EFGH."}};
const json::Value kBadName = {{"code", "bad_username"}, {"message", "Username: 3 to 16 letters, numbers or underscores."}};
const json::Value kNoReason = {{"code", "error"}, {"message", "Choose a reason."}};

// The fake's request log and a PC's event list keep growing through a test, so most steps take a
// count just before they act and check the difference afterwards.
class Community : public test::Players {
 protected:
  // Bot checks asked for with this purpose.
  std::size_t checks(const std::string& purpose) const {
    // Friend requests, reports and redemptions share the /pow path; the purpose in the body is
    // what tells their bot checks apart. A body without one counts as an empty purpose.
    std::size_t n = 0;
    for (const auto& r : fake.requests("POST", "/pow"))
      if (r.json().value("purpose", "") == purpose) ++n;
    return n;
  }
  // Counts failed refreshes as well as successful ones, so an unchanged total shows that no
  // refresh was attempted, not merely that none succeeded.
  std::size_t friend_events(Pc& pc) const { return pc.events("friends").size() + pc.events("friends_error").size(); }
};

// Runs each input through friend_request and checks either the exact refusal with no traffic, or
// the one request that results and its body.
TEST_F(Community, FriendRequestInputIsCheckedBeforeAnythingIsSent) {
  add_player("ann");
  auto pc = sign_in("ann");
  struct Case {
    std::string who;
    json::Value refused;  // null: sent
    json::Value body;     // the request's body without its proof
  };
  // Codes lose white space anywhere and are upper-cased, so "ab cd-ef gh" becomes "ABCD-EFGH".
  // Names are only trimmed and keep their case, which is why "two words" is refused. The
  // characters 0, 1, I, L and O are refused in a code, and the dash must stand after the fourth
  // character. The two long names sit on either side of the limit, with 16 and 17 characters.
  const std::vector<Case> cases = {
      {"  abcd-efgh  ", nullptr, {{"code", "ABCD-EFGH"}}},
      {"ab cd-ef gh", nullptr, {{"code", "ABCD-EFGH"}}},
      {"\xE3\x80\x80" "abcd-efgh\n", nullptr, {{"code", "ABCD-EFGH"}}},  // ideographic space
      {"abcd-efg\xC5\xBF", nullptr, {{"code", "ABCD-EFGS"}}},             // long s upper-cases to S
      {"2345-6789", nullptr, {{"code", "2345-6789"}}},
      {"Ann", nullptr, {{"username", "Ann"}}},
      {" Sixteen_Chars_16 ", nullptr, {{"username", "Sixteen_Chars_16"}}},
      {"abcd-efg0", kBadCode, nullptr},
      {"abcd-efg1", kBadCode, nullptr},
      {"abcd-efgi", kBadCode, nullptr},
      {"abcd-efgl", kBadCode, nullptr},
      {"abcd-efgo", kBadCode, nullptr},
      {"abcde-fghj", kBadCode, nullptr},
      {"abc-defgh", kBadCode, nullptr},
      {"abcd-efgh-", kBadCode, nullptr},
      {"abcd\tefgh-", kBadCode, nullptr},
      {"abcd\xE2\x80\x93" "efgh", kBadName, nullptr},  // an en dash is no code's dash
      {"ab", kBadName, nullptr},
      {"Seventeen_chars17", kBadName, nullptr},
      {"jos\xC3\xA9", kBadName, nullptr},
      {"two words", kBadName, nullptr},
      {"", kBadName, nullptr},
      {" \t\n", kBadName, nullptr},
  };
  // The scripted empty object stands in for the community's own lookup, so well-formed codes and
  // names succeed here whether or not a player has them. It has to serve all seven accepted rows.
  fake.script("POST", "/friends/request", fake::Answer::json(json::Value::object()), -1);
  for (const auto& tc : cases) {
    // Taken anew for each row, because accepted rows before it have already added to both counts.
    const std::size_t sent = count("POST", "/friends/request"), proofs = checks("friend");
    auto a = pc->call("friend_request", {{"who", tc.who}});
    if (!tc.refused.is_null()) {
      EXPECT_FALSE(a.ok) << tc.who;
      EXPECT_EQ(a.value, tc.refused) << tc.who;
      // Equal counts show that the refusal was decided locally: neither the request nor the bot
      // check that would precede it went out.
      EXPECT_EQ(count("POST", "/friends/request"), sent) << tc.who;
      EXPECT_EQ(checks("friend"), proofs) << tc.who << ": no bot check for refused input";
      continue;
    }
    EXPECT_TRUE(a.ok) << tc.who << ": " << a.text;
    // Fatal on purpose: without a new request, back() below would read an earlier row's body or an
    // empty list.
    ASSERT_EQ(count("POST", "/friends/request"), sent + 1) << tc.who;
    auto body = fake.requests("POST", "/friends/request").back().json();
    ASSERT_TRUE(body.contains("pow")) << tc.who;
    // The proof differs from run to run, so only its two entries are counted. It is then erased,
    // so that the rest of the body can be compared exactly and an unexpected extra field would
    // fail the row.
    EXPECT_EQ(body["pow"].size(), 2u) << tc.who;
    body.erase("pow");
    EXPECT_EQ(body, tc.body) << tc.who;
  }
}

// Follows one story through three PCs, checking each step both in the list events a page receives
// and in the service's own record. Later steps rely on the state left by earlier ones.
TEST_F(Community, RequestsAnswersAndBlocksChangeBothSidesLists) {
  const std::string ann = add_player("ann"), bob = add_player("bob"), cat = add_player("cat");
  auto ann_pc = sign_in("ann");
  auto bob_pc = sign_in("bob");
  auto cat_pc = sign_in("cat");

  // Call enter whenever the turn passes to another PC. Cat signed in last, so Ann's PC has to be
  // entered before her first command.
  ann_pc->enter();
  std::size_t before = ann_pc->events("friends").size();
  EXPECT_TRUE(ann_pc->call("friend_request", {{"who", "BOB"}}).ok) << "user names are found in any case";
  // The count is read straight after the call returns, with no waiting in between, so a refresh
  // that came after the answer would be missed and fail here.
  ASSERT_EQ(ann_pc->events("friends").size(), before + 1) << "the lists follow before the answer";
  EXPECT_EQ(ann_pc->events("friends").back()["outgoing"][0]["id"], bob);

  bob_pc->enter();
  before = bob_pc->events("friends").size();
  EXPECT_TRUE(bob_pc->call("friend_accept", {{"id", ann}}).ok);
  ASSERT_EQ(bob_pc->events("friends").size(), before + 1);
  EXPECT_EQ(bob_pc->events("friends").back()["friends"][0]["id"], ann);
  // Accepting moves the entry: Ann appears among the friends and her request is gone from the
  // incoming list.
  EXPECT_EQ(bob_pc->events("friends").back()["incoming"], json::Value::array());
  EXPECT_EQ(community.friends_of(ann), std::set<std::string>{bob});

  // Cat asks by Ann's code, as a person would type it; Ann blocks Cat.
  ann_pc->enter();
  auto code = ann_pc->call("friend_code", {{"new", false}});
  ASSERT_TRUE(code.ok) << code.text;
  EXPECT_EQ(code.value, community.friend_code(ann));
  EXPECT_EQ(ann_pc->call("friend_code", {{"new", false}}).value, code.value) << "the code stays until a new one";
  // Asking with "new" set replaces the code at the service. The earlier value is kept in
  // code.value to show further down that it no longer works.
  auto renewed = ann_pc->call("friend_code", {{"new", true}});
  EXPECT_NE(renewed.value, code.value);
  EXPECT_EQ(renewed.value, community.friend_code(ann));
  EXPECT_EQ(fake.requests("POST", "/friends/code").back().json(), json::Value::object());

  cat_pc->enter();
  std::string typed = renewed.value.get<std::string>();
  // The cast matters because tolower is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A renewed code of ABCD-EFGH would be sent as " ab cd-efgh": lower case, with a space in front
  // and one inside the first group.
  EXPECT_TRUE(cat_pc->call("friend_request", {{"who", " " + typed.substr(0, 2) + " " + typed.substr(2)}}).ok);
  // The old code is still well formed, so it passes the local check. The not_found therefore comes
  // from the service's lookup, whereas a format refusal would carry the code "error".
  auto stale = cat_pc->call("friend_request", {{"who", code.value}});
  EXPECT_EQ(stale.code(), "not_found") << "an old code stops working";
  ann_pc->enter();
  EXPECT_TRUE(ann_pc->call("friend_block", {{"id", cat}}).ok);
  EXPECT_TRUE(community.blocked(ann, cat));
  // Cat's request was still pending, so blocking her must also take it off Ann's incoming list.
  EXPECT_EQ(ann_pc->events("friends").back()["incoming"], json::Value::array());
  EXPECT_EQ(fake.requests("POST", "/friends/" + cat + "/block").back().json(), json::Value::object());

  EXPECT_TRUE(ann_pc->call("friend_remove", {{"id", bob}}).ok);
  EXPECT_TRUE(community.friends_of(ann).empty());
  // Removal is a DELETE with no body at all, unlike the block above, which posts an empty JSON
  // object.
  EXPECT_TRUE(fake.requests("DELETE", "/friends/" + bob).back().body.empty());
  EXPECT_EQ(ann_pc->events("friends").back()["friends"], json::Value::array());

  // A failure leaves the lists alone: no refresh follows.
  before = friend_events(*ann_pc);
  // Bob was just removed and has no request pending, so there is nothing to accept and the service
  // refuses.
  EXPECT_EQ(ann_pc->call("friend_accept", {{"id", bob}}).code(), "not_found");
  EXPECT_EQ(friend_events(*ann_pc), before);
}

// Turns the setting off and on again, checking the service's account, the user record held in the
// session, and what another player can find.
TEST_F(Community, FindMeSettingDecidesWhetherANameFindsSomeone) {
  add_player("ann");
  const std::string bob = add_player("bob");
  auto bob_pc = sign_in("bob");
  EXPECT_TRUE(bob_pc->call("set_by_username", {{"on", false}}).ok);
  EXPECT_EQ(fake.requests("PATCH", "/me").back().json(), json::Value({{"by_username", false}}));
  // Counted after the change, so the check below shows that the held record was updated from the
  // change itself and not by reading /me again.
  const std::size_t me_reads = count("GET", "/me");
  {
    // The inner scope releases the session before later commands need it. Using try_lock makes the
    // test fail at once if something still holds the session, where a blocking lock could hang.
    auto s = bob_pc->c->session.try_lock();
    ASSERT_TRUE(s && (*s)->me);
    EXPECT_EQ((*s)->me->by_username, false) << "kept in step without asking again";
  }
  EXPECT_EQ(count("GET", "/me"), me_reads);

  auto ann_pc = sign_in("ann");
  // Counted before the failed lookup, because a request that finds no one must not refresh the
  // lists either.
  const std::size_t before = friend_events(*ann_pc);
  auto hidden = ann_pc->call("friend_request", {{"who", "bob"}});
  EXPECT_EQ(hidden.value, json::Value({{"code", "not_found"}, {"message", "No one can be found by that user name."}}));
  EXPECT_EQ(friend_events(*ann_pc), before);
  EXPECT_TRUE(ann_pc->call("friend_request", {{"who", community.friend_code(bob)}}).ok) << "a code still finds them";

  // Without a held user record the setting is still sent, and no record is made up.
  bob_pc->enter();
  {
    // Drops the held record while keeping the sign-in. The lock must be gone before
    // set_by_username runs, hence the scope again.
    auto s = bob_pc->c->session.try_lock();
    ASSERT_TRUE(s);
    (*s)->me.reset();
  }
  EXPECT_TRUE(bob_pc->call("set_by_username", {{"on", true}}).ok);
  EXPECT_EQ(fake.requests("PATCH", "/me").back().json(), json::Value({{"by_username", true}}));
  EXPECT_EQ(accounts.account(bob)->by_username, true);
  auto s = bob_pc->c->session.try_lock();
  ASSERT_TRUE(s);
  // The command may update a record that exists but must not create one, since it knows just this
  // one setting and not the rest of the user.
  EXPECT_FALSE((*s)->me);
}

// An id is data, so none of its characters may change which path is requested. The fake counts
// requests by the escaped path, which makes the encoding itself visible.
TEST_F(Community, IdsTravelAsOneEscapedPathSegment) {
  add_player("ann");
  auto pc = sign_in("ann");
  EXPECT_EQ(pc->call("friend_remove", {{"id", "a/b c"}}).code(), "not_found");
  // The slash becomes %2F and the space %20; an unescaped slash would have split the id into two
  // segments.
  EXPECT_EQ(count("DELETE", "/friends/a%2Fb%20c"), 1u);
  EXPECT_EQ(pc->call("friend_accept", {{"id", ""}}).code(), "not_found");
  // An empty id is not refused locally: the request goes out with an empty segment and the service
  // answers not_found.
  EXPECT_EQ(count("POST", "/friends//accept"), 1u);
  EXPECT_EQ(pc->call("friend_block", {{"id", "..%"}}).code(), "not_found");
  // Dots are escaped here too, because a bare ".." segment could be resolved as a step up the
  // path. The percent sign becomes %25, so it cannot be read as the start of an escape.
  EXPECT_EQ(count("POST", "/friends/%2E%2E%25/block"), 1u);
}

// Covers the three commands that carry a bot check. Each runs twice: first with one refusal
// scripted, so the retry reaches the real fake service, then with two, so the retry fails as well.
TEST_F(Community, ProofsAreRenewedOnceWhenTheServiceRefusesThem) {
  const std::string ann = add_player("ann"), bob = add_player("bob");
  community.add_invite("WELCOME", "chess", 0, 0);
  auto pc = sign_in("ann");
  struct Case {
    const char* command;
    json::Value args;
    const char* path;
    const char* purpose;
  };
  const std::vector<Case> cases = {
      {"friend_request", {{"who", "bob"}}, "/friends/request", "friend"},
      {"friend_report", {{"id", bob}, {"reason", "spam"}, {"note", ""}, {"block", false}}, "/reports", "report"},
      {"invite_redeem", {{"code", "WELCOME"}}, "/invites/redeem", "redeem"},
  };
  for (const auto& tc : cases) {
    fake.script("POST", tc.path, fake::FakeService::pow_invalid());
    std::size_t sent = count("POST", tc.path), proofs = checks(tc.purpose);
    auto once = pc->call(tc.command, tc.args);
    EXPECT_TRUE(once.ok) << tc.command << ": " << once.text;
    EXPECT_EQ(count("POST", tc.path), sent + 2) << tc.command;
    // Two checks for two sends: the retry has to solve a new one, because the refused proof is of
    // no further use.
    EXPECT_EQ(checks(tc.purpose), proofs + 2) << tc.command;
    auto both = fake.requests("POST", tc.path);
    // The last two requests are the refused send and its retry. Equal authorization headers show
    // that a refused proof does not cause the access token to be renewed.
    EXPECT_EQ(both[both.size() - 2].header("authorization"), both.back().header("authorization"))
        << tc.command << ": the same token";
    EXPECT_NE(both[both.size() - 2].json()["pow"], both.back().json()["pow"]) << tc.command;

    fake.script("POST", tc.path, fake::FakeService::pow_invalid(), 2);
    // Both counts start again here, since the first run has already added two to each.
    sent = count("POST", tc.path), proofs = checks(tc.purpose);
    auto twice = pc->call(tc.command, tc.args);
    EXPECT_EQ(twice.value, json::Value({{"code", "pow_invalid"}, {"message", "The bot check failed. Try again."}}))
        << tc.command;
    EXPECT_EQ(count("POST", tc.path), sent + 2) << tc.command << ": no third send";
    EXPECT_EQ(checks(tc.purpose), proofs + 2) << tc.command;
  }
}

// ---- reports -----------------------------------------------------------------------------------

TEST(ReportNote, IsTrimmedThenCutTo500Characters) {
  const std::string four = "\xF0\x9F\x8E\xAE";  // one character, four bytes
  std::string many_four;
  // 501 characters of four bytes make 2004 bytes. The expected cut keeps 500 characters, or 2000
  // bytes, so a limit counted in bytes would fail this row.
  for (int i = 0; i < 501; ++i) many_four += four;
  struct Case {
    std::string note;
    std::string sent;
  };
  // Trimming comes first and also removes Unicode spaces such as the em space, while inner spaces
  // stay. In the last row the leading space goes, leaving 499 + 2 = 501 characters; the cut then
  // drops the "c" and keeps the space before it.
  const std::vector<Case> cases = {
      {std::string(600, 'a'), std::string(500, 'a')},
      {" \n\t \r\n", ""},
      {"  two  words \n", "two  words"},
      {"\xE2\x80\x83" "em spaces\xE2\x80\x83", "em spaces"},
      {many_four, many_four.substr(0, 2000)},
      {" " + std::string(499, 'b') + " c", std::string(499, 'b') + " "},  // the cut is not trimmed again
  };
  for (const auto& tc : cases) EXPECT_EQ(report_note(tc.note), tc.sent) << tc.note.substr(0, 20);
}

TEST_F(Community, ReportsNeedAKnownReasonAndBlockOnlyWhenAsked) {
  add_player("ann");
  const std::string bob = add_player("bob");
  auto pc = sign_in("ann");
  // Reasons are matched exactly, so a different letter case or a stray space is enough to be
  // refused; nothing is trimmed or folded as it is for the note.
  for (const char* reason : {"Cheating", " spam", "spam ", "", "abuse", "SPAM"}) {
    auto a = pc->call("friend_report", {{"id", bob}, {"reason", reason}, {"note", "x"}, {"block", true}});
    EXPECT_EQ(a.value, kNoReason) << reason;
  }
  EXPECT_EQ(count("POST", "/reports"), 0u);
  EXPECT_EQ(checks("report"), 0u);

  // Taken before the report without a block, and reused below: that report adds nothing, so the
  // five blocking ones must bring the total to exactly five more.
  std::size_t before = friend_events(*pc);
  EXPECT_TRUE(pc->call("friend_report", {{"id", bob}, {"reason", "harassment"}, {"note", "  rude\n"}, {"block", false}}).ok);
  EXPECT_EQ(friend_events(*pc), before) << "no refresh without a block";
  auto body = fake.requests("POST", "/reports").back().json();
  body.erase("pow");
  EXPECT_EQ(body, json::Value({{"block", false}, {"note", "rude"}, {"reason", "harassment"}, {"user", bob}}));

  // Together with "harassment" above these are the six accepted reasons. Bob is already blocked
  // after the first pass, yet each later block still refreshes the lists.
  for (const char* reason : {"cheating", "spam", "impersonation", "avatar", "other"})
    EXPECT_TRUE(pc->call("friend_report", {{"id", bob}, {"reason", reason}, {"note", ""}, {"block", true}}).ok) << reason;
  EXPECT_EQ(friend_events(*pc), before + 5) << "each block refreshes before answering";
  // The report's own sender id stands for Ann here, which also ties the stored report to the
  // block.
  EXPECT_TRUE(community.blocked(community.reports().back().from, bob));

  before = friend_events(*pc);
  // Block is asked for, but the service knows no such user, so the whole report fails and the
  // refresh is skipped.
  EXPECT_EQ(pc->call("friend_report", {{"id", "nobody"}, {"reason", "spam"}, {"note", ""}, {"block", true}}).code(),
            "not_found");
  EXPECT_EQ(friend_events(*pc), before) << "a failed report refreshes nothing";
}

// The command neither judges the role nor interprets the list; both are left to the service.
TEST_F(Community, ReportsListPassesTheServiceAnswerThrough) {
  add_player("ann");
  add_player("olga", "owner");
  const std::string bob = add_player("bob");
  auto ann_pc = sign_in("ann");
  EXPECT_TRUE(ann_pc->call("friend_report", {{"id", bob}, {"reason", "spam"}, {"note", "ads"}, {"block", false}}).ok);
  EXPECT_EQ(ann_pc->call("reports_list").code(), "forbidden") << "the service judges the role";

  auto owner = sign_in("olga");
  auto list = owner->call("reports_list");
  ASSERT_TRUE(list.ok) << list.text;
  ASSERT_EQ(list.value["reports"].size(), 1u);
  EXPECT_EQ(list.value["reports"][0]["note"], "ads");
  EXPECT_EQ(fake.requests("GET", "/reports").back().query, "limit=100");

  // This answer has a different shape from the real list, an array with unknown fields, and still
  // comes through. The keys change from z, a to a, z because the answer is parsed and written out
  // again, so its meaning is kept but not its bytes.
  fake.script("GET", "/reports", fake::Answer::text(200, R"([{"z":1,"a":[true,null]}])", "application/json"));
  EXPECT_EQ(owner->call("reports_list").text, R"([{"a":[true,null],"z":1}])");
}

// ---- invites -----------------------------------------------------------------------------------

TEST_F(Community, InvitesAreMadeByWhomTheServiceLetsAndRedeemedAsTyped) {
  const std::string ann = add_player("ann");
  add_player("olga", "owner");
  auto owner = sign_in("olga");
  auto made = owner->call("invite_create", {{"game", "chess"}, {"uses", 0}, {"days", 0}});
  ASSERT_TRUE(made.ok) << made.text;
  EXPECT_EQ(fake.requests("POST", "/invites").back().json(), json::Value({{"days", 0}, {"game", "chess"}, {"uses", 0}}));
  // 4294967295 is the largest unsigned 32-bit value. Comparing the body as text shows that it
  // travels as plain digits, neither wrapped to -1 nor turned into a floating-point form.
  auto limited = owner->call("invite_create", {{"game", "go"}, {"uses", 4294967295u}, {"days", 7}});
  EXPECT_EQ(fake.requests("POST", "/invites").back().body, R"({"days":7,"game":"go","uses":4294967295})");

  auto pc = sign_in("ann");
  EXPECT_EQ(pc->call("invite_create", {{"game", "chess"}, {"uses", 1}, {"days", 1}}).code(), "forbidden");

  // The service's library unlocks the game that an invite grants.
  library.list({{.id = "chess", .name = "Chess", .access = false}});
  // The redemption changes the service's library before the command refreshes it, so the refreshed
  // list is the one that shows access.
  community.on_redeem([this](const std::string&, const std::string& game) {
    library.list({{.id = game, .name = "Chess", .access = true}});
  });
  const std::string code = made.value.get<std::string>();
  const std::size_t games_before = pc->events("games").size();
  // White space around a pasted code is removed, but its letters are left alone, as the lower-case
  // attempt below shows.
  auto redeemed = pc->call("invite_redeem", {{"code", "\t " + code + " \n"}});
  ASSERT_TRUE(redeemed.ok) << redeemed.text;
  EXPECT_EQ(redeemed.value, "chess");
  EXPECT_EQ(fake.requests("POST", "/invites/redeem").back().json()["code"], code);
  EXPECT_EQ(community.granted(ann), std::vector<std::string>{"chess"});
  // Read directly after the answer, so the refreshed games list must already have been delivered
  // by then.
  ASSERT_EQ(pc->events("games").size(), games_before + 1) << "the library follows before the answer";
  EXPECT_EQ(pc->events("games").back()[0]["access"], true);

  // A library that cannot be refreshed is the answer, although the code was spent.
  fake.script("GET", "/games", fake::Answer::error(503, "maintenance", "ULVO is down for a moment."));
  auto unrefreshed = pc->call("invite_redeem", {{"code", code}});
  EXPECT_EQ(unrefreshed.value, json::Value({{"code", "maintenance"}, {"message", "ULVO is down for a moment."}}));
  // The second entry proves that the redemption itself went through, even though the command
  // answered with the refresh error.
  EXPECT_EQ(community.granted(ann), (std::vector<std::string>{"chess", "chess"}));

  std::string lower = limited.value.get<std::string>();
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(pc->call("invite_redeem", {{"code", lower}}).code(), "bad_invite") << "the letter case stays as typed";
  EXPECT_EQ(pc->call("invite_redeem", {{"code", "   "}}).code(), "bad_invite");
  // A blank code is trimmed to nothing and still sent; the service, not the program, calls it bad.
  EXPECT_EQ(fake.requests("POST", "/invites/redeem").back().json()["code"], "");
}

// The PC is made without signing in. The arguments are ones that the commands would otherwise
// accept for sending, so the refusal can be put down to the missing sign-in.
TEST_F(Community, CommandsNeedASignIn) {
  Pc pc(fake);
  const json::Value signed_out = {{"code", "signed_out"}, {"message", "Sign in to continue."}};
  const std::vector<std::pair<const char*, json::Value>> calls = {
      {"friend_request", {{"who", "bob"}}},
      {"friend_accept", {{"id", "u1"}}},
      {"friend_block", {{"id", "u1"}}},
      {"friend_remove", {{"id", "u1"}}},
      {"friend_code", {{"new", true}}},
      {"friend_report", {{"id", "u1"}, {"reason", "spam"}, {"note", ""}, {"block", true}}},
      {"reports_list", json::Value::object()},
      {"invite_create", {{"game", "chess"}, {"uses", 1}, {"days", 1}}},
      {"invite_redeem", {{"code", "X"}}},
      {"set_by_username", {{"on", true}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(pc.call(name, args).value, signed_out) << name;
  // An empty log is stricter than counting each path: it also rules out a token request or a bot
  // check made before the refusal.
  EXPECT_EQ(fake.log().size(), 0u) << "nothing reaches the service, and no bot check runs";
}

}  // namespace
