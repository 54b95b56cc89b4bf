/*
 * Sends page commands through the real dispatcher and Core, with a fake app and a reply log in
 * place of the page. A Bench ties these together: a command goes in by name with JSON text, its
 * arguments are decoded, its body runs, and the answer lands in the log, for async commands once
 * the app's queue is drained on the test thread. A handwritten list is held against the command
 * table, then single commands are checked by their exact answers. Small probe bodies, run without
 * the name lookup, pin down threads, order, exceptions and shutdown. A refusal before the body is
 * a bare JSON string; a later failure is an object with code and message.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "commands/bodies.hpp"
#include "commands/bridge.hpp"
#include "commands/table.hpp"
#include "events.hpp"
#include "fake_app.hpp"
#include "platform/open_url.hpp"
#include "reserved_port.hpp"
#include "state.hpp"
#include "wait.hpp"

using namespace ulvo;
using namespace ulvo::test;
using commands::Command;
using commands::Kind;

namespace {

// Opens nothing: a command that reaches the opener gets "could not open".
class NoOpener final : public platform::UrlOpener {
 public:
  bool open(const std::string&) override { return false; }
};

// Every command runs against Core's real parts in this program's temporary home (the test
// main's), with no browser to start and a port of its own for the Discord sign-in.
struct Bench {
  // Member order matters: Core is built from the port and the app, so it is declared last, and it
  // is destroyed before them.
  ReservedPort discord_port;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  CoreRef c = Core::create(CoreParts{
      .app = app, .opener = std::make_shared<NoOpener>(), .timings = Timings{.discord_port = discord_port.port()}});

  struct Call {
    std::shared_ptr<ReplyLog> log;
    // Taken before anything drains the queue, so it tells an answer given inside the dispatch from
    // one that was queued.
    bool answered_at_return = false;
  };

  Call call(std::string_view name, std::string_view args = "{}") {
    auto [reply, log] = make_reply();
    // The reply is handed over here; from now on the test sees the outcome only through `log`.
    dispatch_command(c, name, args, std::move(reply));
    return {log, log->count() > 0};
  }

  // Calls and waits for the answer, draining the queue on this thread.
  ReplyLog::Entry answer(std::string_view name, std::string_view args = "{}") {
    auto r = call(name, args);
    // EXPECT rather than ASSERT, because gtest's ASSERT returns without a value and cannot stand
    // in a function that returns an Entry.
    EXPECT_TRUE(app->drain_until([&] { return r.log->count() > 0; })) << name << " never answered";
    EXPECT_EQ(r.log->count(), 1u) << name;
    return r.log->first();
  }
};

Settings with_close_to_tray(bool on) {
  Settings s;
  s.close_to_tray = on;
  return s;
}

// The form in which the bridge's own refusals reach the page: a quoted and escaped JSON string,
// not an object.
std::string text_json(const std::string& text) { return json::compact(json::Value(text)); }

// ---- the table ---------------------------------------------------------------------------------

struct CommandCase {
  const char* name;
  Kind kind;
  const char* args;     // fitting arguments, keys in the body's order
  const char* decoded;  // what the body receives, in its order
  // A key that may be missing or null without a refusal. Null here means that each key is
  // required; of the rows below, guard_answer alone sets it.
  const char* may_omit = nullptr;
};

constexpr Kind S = Kind::Sync;
constexpr Kind A = Kind::Async;

// Written out by hand and not derived from the command table, so that a change there shows up as a
// difference. A new command needs a row here and a new count in the test below. Each row doubles
// as a working call: its arguments are also sent to the real body.
const CommandCase kAllCommands[] = {
    {"app_version", S, "{}", "[]"},
    {"quit_app", S, "{}", "[]"},
    {"win_close", S, "{}", "[]"},
    {"win_toggle_maximize", S, "{}", "[]"},
    {"win_minimize", S, "{}", "[]"},
    {"downloads_state", S, "{}", "[]"},
    {"friends_list", S, "{}", "[]"},
    {"settings_get", S, "{}", "[]"},
    {"settings_set", S, R"({"patch":{"close_to_tray":false}})", R"([{"close_to_tray":false}])"},
    {"settings_pick_folder", A, "{}", "[]"},
    {"session_state", A, "{}", "[]"},
    {"me", A, "{}", "[]"},
    {"sign_out", A, "{}", "[]"},
    {"auth_sign_in", A, R"({"email":"a@b.c","password":"pw 1"})", R"(["a@b.c","pw 1"])"},
    {"auth_sign_up", A, R"({"email":"a@b.c","username":"ann","password":"pw"})", R"(["a@b.c","ann","pw"])"},
    {"auth_verify", A, R"({"method":"code","code":"123456"})", R"(["code","123456"])"},
    {"auth_username", A, R"({"username":"ann_1"})", R"(["ann_1"])"},
    {"auth_codes_saved", A, "{}", "[]"},
    {"auth_cancel", A, "{}", "[]"},
    {"auth_discord", A, "{}", "[]"},
    {"discord_link", A, "{}", "[]"},
    {"guard_pending", A, "{}", "[]"},
    {"guard_answer", A, R"({"id":"p1","approve":true,"number":42})", R"(["p1",true,42])", "number"},
    {"devices_list", A, "{}", "[]"},
    {"device_remove", A, R"({"id":"d1"})", R"(["d1"])"},
    {"security_change_password", A, R"({"oldPassword":"old","newPassword":"new"})", R"(["old","new"])"},
    {"security_new_recovery", A, R"({"password":"pw"})", R"(["pw"])"},
    {"totp_setup", A, R"({"password":"pw"})", R"(["pw"])"},
    {"totp_qr", S, "{}", "[]"},
    {"totp_current", S, "{}", "[]"},
    {"games_list", A, "{}", "[]"},
    {"games_refresh", A, "{}", "[]"},
    {"art", A, R"({"key":"cover/g1"})", R"(["cover/g1"])"},
    {"game_install", A, R"({"id":"g1"})", R"(["g1"])"},
    {"game_resume", A, R"({"id":"g2"})", R"(["g2"])"},
    {"game_repair", A, R"({"id":"g3"})", R"(["g3"])"},
    {"game_pause", S, R"({"id":"g4"})", R"(["g4"])"},
    {"game_cancel", S, R"({"id":"g5"})", R"(["g5"])"},
    {"game_verify", A, R"({"id":"g6"})", R"(["g6"])"},
    {"game_verify_state", S, R"({"id":"g7"})", R"(["g7"])"},
    {"game_verify_cancel", S, R"({"id":"g8"})", R"(["g8"])"},
    {"game_play", A, R"({"id":"g9"})", R"(["g9"])"},
    {"game_show_folder", S, R"({"id":"g10"})", R"(["g10"])"},
    {"game_uninstall", A, R"({"id":"g11"})", R"(["g11"])"},
    {"updates_list", S, "{}", "[]"},
    {"downloads_history", S, "{}", "[]"},
    {"friends_refresh", A, "{}", "[]"},
    {"friend_request", A, R"({"who":"ABCD-1234"})", R"(["ABCD-1234"])"},
    {"friend_accept", A, R"({"id":"u1"})", R"(["u1"])"},
    {"friend_remove", A, R"({"id":"u2"})", R"(["u2"])"},
    {"friend_block", A, R"({"id":"u3"})", R"(["u3"])"},
    {"friend_code", A, R"({"new":true})", R"([true])"},
    {"friend_report", A, R"({"id":"u4","reason":"spam","note":"n","block":false})", R"(["u4","spam","n",false])"},
    {"reports_list", A, "{}", "[]"},
    {"invite_create", A, R"({"game":"g1","uses":3,"days":4294967295})", R"(["g1",3,4294967295])"},
    {"invite_redeem", A, R"({"code":"INV-1"})", R"(["INV-1"])"},
    {"set_by_username", A, R"({"on":false})", R"([false])"},
    {"avatar", A, R"({"path":"/v1/avatars/abcdefgh12345678.png"})", R"(["/v1/avatars/abcdefgh12345678.png"])"},
    {"avatar_pick", A, "{}", "[]"},
    {"avatar_save", A, R"({"x":10,"y":2.5,"size":64})", R"([10.0,2.5,64.0])"},
    {"avatar_remove", A, "{}", "[]"},
    {"avatar_cancel", S, "{}", "[]"},
};

// Decodes without running the body. A refusal becomes the string "refused", which cannot equal an
// expected value, since those are arrays.
json::Value decode(const Command& cmd, const json::Value& args) { return cmd.decode(cmd, &args).value_or("refused"); }

// Gives one string for both outcomes, so a test can compare a success and an error text in the
// same way.
std::string refusal(const Command& cmd, const json::Value& args) {
  auto r = cmd.decode(cmd, &args);
  return r ? std::string("accepted") : r.error();
}

// A value of another JSON type than v's.
json::Value mistyped(const json::Value& v) {
  // The replacements look like fitting values on purpose: "true" for a boolean and "7" for a
  // number must be refused, not converted. Objects are skipped by the caller before they get here.
  if (v.is_string()) return 7;
  if (v.is_boolean()) return "true";
  return "7";
}

TEST(CommandTable, HoldsExactlyTheSixtyTwoCommands) {
  std::set<std::string_view> expected;
  for (const auto& k : kAllCommands) expected.insert(k.name);
  // A name listed twice collapses in the set and would make this count fall short.
  ASSERT_EQ(expected.size(), 62u);
  std::set<std::string_view> actual;
  for (const auto& cmd : commands::command_table()) actual.insert(cmd.name);
  // Comparing sets rather than sizes makes a failure show which name is missing or extra.
  EXPECT_EQ(actual, expected);
}

TEST(CommandTable, EachCommandReadsItsArgumentsAndRefusesOnesThatDoNotFit) {
  for (const auto& k : kAllCommands) {
    SCOPED_TRACE(k.name);
    const Command* cmd = commands::find_command(k.name);
    // ASSERT, since the pointer is dereferenced from here on.
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->kind, k.kind);

    auto args = json::Value::parse(k.args);
    auto decoded = json::Value::parse(k.decoded);
    EXPECT_EQ(decode(*cmd, args), decoded);

    // Keys the command does not take are ignored.
    auto extra = args;
    extra["unexpected"] = {1, 2};
    EXPECT_EQ(decode(*cmd, extra), decoded);

    for (const auto& [key, value] : args.items()) {
      // Each key is tried on a fresh copy, so the other arguments still fit and the refusal can
      // only concern this key. The loop walks the untouched original.
      auto without = args;
      without.erase(key);
      // The null check must come first: comparing a string with a null pointer is undefined.
      if (k.may_omit && key == k.may_omit)
        EXPECT_EQ(refusal(*cmd, without), "accepted");
      else
        EXPECT_EQ(refusal(*cmd, without), fmt::format("command {} missing required key {}", k.name, key));

      if (value.is_object()) continue;  // any JSON value fits `patch`
      auto wrong = args;
      wrong[key] = mistyped(value);
      EXPECT_TRUE(refusal(*cmd, wrong).starts_with(fmt::format("invalid args `{}` for command `{}`: ", key, k.name)))
          << refusal(*cmd, wrong);
      // A key that is present but null is a wrong value, not a missing key, hence the "invalid
      // args" text. For the optional key null is allowed and decodes like an absent one, which the
      // number test below checks.
      wrong[key] = nullptr;
      if (!(k.may_omit && key == k.may_omit)) {
        EXPECT_TRUE(refusal(*cmd, wrong).starts_with(fmt::format("invalid args `{}` for command `{}`: ", key, k.name)));
      }
    }
  }
}

TEST(CommandTable, SyncCommandsAnswerOnTheCallingThreadAndAsyncOnesThroughTheQueue) {
  // One Bench serves the whole list, so commands run in list order on the same Core and see what
  // earlier rows changed. The quit_app row does not end the run, as the fake app only records the
  // exit.
  Bench b;
  auto me = std::this_thread::get_id();
  for (const auto& k : kAllCommands) {
    SCOPED_TRACE(k.name);
    auto r = b.call(k.name, k.args);
    // Checked before the queue is drained: a sync command must have answered by now and an async
    // one must not.
    EXPECT_EQ(r.answered_at_return, k.kind == Kind::Sync);
    ASSERT_TRUE(b.app->drain_until([&] { return r.log->count() > 0; }));
    auto e = r.log->first();
    EXPECT_EQ(r.log->count(), 1u);
    EXPECT_FALSE(e.dropped);
    // Holds for both kinds: an async body may run elsewhere, but its answer is delivered by
    // whoever drains the queue, here this thread.
    EXPECT_EQ(e.thread, me);
    // It reached the body: a value, or the body's own AppError, never a text of the bridge.
    if (!e.resolved) {
      EXPECT_TRUE(json::Value::parse(e.json).is_object()) << e.json;
    }
  }
}

TEST(CommandTable, ABadArgumentReachesThePageAsTheBridgesTextAndTheBodyDoesNotRun) {
  Bench b;
  b.c->settings.set(with_close_to_tray(false));
  // If the arguments are no object at all, the refusal names the first parameter, `email` for
  // auth_sign_up. Key names must match exactly: `old_password` does not stand in for
  // `oldPassword`, so that key is reported as missing.
  struct Case {
    const char* name;
    const char* args;
    const char* text;
  } cases[] = {
      {"device_remove", "{}", "command device_remove missing required key id"},
      {"device_remove", R"({"id":5})", "invalid args `id` for command `device_remove`: expected a string"},
      {"auth_sign_up", "[1]", "invalid args `email` for command `auth_sign_up`: the arguments are not a JSON object"},
      {"auth_sign_up", "not json", "invalid args `email` for command `auth_sign_up`: the arguments are not a JSON object"},
      {"security_change_password", R"({"old_password":"a","new_password":"b"})",
       "command security_change_password missing required key oldPassword"},
      {"friend_report", R"({"id":"u","reason":"r","note":"n","block":"no"})",
       "invalid args `block` for command `friend_report`: expected true or false"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    auto e = b.answer(k.name, k.args);
    EXPECT_FALSE(e.resolved);
    EXPECT_EQ(e.json, text_json(k.text));
  }
  // Commands without parameters ignore what they are sent.
  EXPECT_TRUE(b.answer("quit_app", "nonsense").resolved);
  // The recorded exit proves that the body ran, although "nonsense" is not even JSON.
  EXPECT_EQ(b.app->exits(), std::vector<int>{0});
}

TEST(CommandTable, NumbersMustFitTheirParameter) {
  const Command& invite = *commands::find_command("invite_create");
  const Command& answer = *commands::find_command("guard_answer");
  const Command& save = *commands::find_command("avatar_save");
  // 4294967295 is the largest unsigned 32-bit number and is accepted for `days`; one more is
  // refused for `uses`. 2.0 is refused as well: a count must be written as an integer, even if the
  // value is whole. The avatar fields do take fractions and negative numbers, but not numbers in
  // quotes.
  struct Case {
    const Command& cmd;
    const char* args;
    const char* decoded;  // null: refused
  } cases[] = {
      {invite, R"({"game":"g","uses":0,"days":4294967295})", R"(["g",0,4294967295])"},
      {invite, R"({"game":"g","uses":4294967296,"days":1})", nullptr},
      {invite, R"({"game":"g","uses":-1,"days":1})", nullptr},
      {invite, R"({"game":"g","uses":1.5,"days":1})", nullptr},
      {invite, R"({"game":"g","uses":2.0,"days":1})", nullptr},
      {answer, R"({"id":"p","approve":false})", R"(["p",false,null])"},
      {answer, R"({"id":"p","approve":false,"number":null})", R"(["p",false,null])"},
      {answer, R"({"id":"p","approve":true,"number":0})", R"(["p",true,0])"},
      {answer, R"({"id":"p","approve":true,"number":-3})", nullptr},
      {answer, R"({"id":"p","approve":true,"number":"3"})", nullptr},
      {save, R"({"x":-3.5,"y":0,"size":1e300})", R"([-3.5,0.0,1e300])"},
      {save, R"({"x":"1","y":0,"size":1})", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    auto args = json::Value::parse(k.args);
    auto r = k.cmd.decode(k.cmd, &args);
    if (k.decoded)
      EXPECT_EQ(r.value_or("refused"), json::Value::parse(k.decoded));
    else
      EXPECT_FALSE(r);
  }
}

TEST(CommandTable, OnlyExactNamesAreCommands) {
  Bench b;
  // The last name is nine characters long, with the NUL as part of it. A lookup that stopped at
  // the NUL would take it for quit_app, and the exit check after the loop would notice.
  for (std::string name : std::initializer_list<std::string>{"App_version", "app_version ", " quit_app", "", "q", "quit", std::string(100, 'a'),
                           std::string("quit_app\0", 9)}) {
    SCOPED_TRACE(name);
    auto e = b.answer(name);
    EXPECT_FALSE(e.resolved);
    // The name comes back unaltered inside the text, with its spaces or NUL; for the empty name
    // the text ends in a space.
    EXPECT_EQ(e.json, text_json("unknown command " + name));
  }
  EXPECT_TRUE(b.app->exits().empty());
}

// ---- the shell's own commands ------------------------------------------------------------------

TEST(ShellCommands, VersionAndQuit) {
  Bench b;
  auto v = b.answer("app_version");
  EXPECT_TRUE(v.resolved);
  // The log holds JSON text, so a string answer still has its quotes.
  EXPECT_EQ(v.json, R"("0.1.0")");

  auto q = b.answer("quit_app");
  EXPECT_TRUE(q.resolved);
  EXPECT_EQ(q.json, "null");
  EXPECT_EQ(b.app->exits(), std::vector<int>{0});
}

TEST(ShellCommands, WindowButtonsActOnTheWindowAndAnswerNull) {
  // win_close goes one of two ways: with close_to_tray on it hides the window, with it off it
  // leaves the window alone and exits with code 0. Both lists are compared in full, so an extra
  // call fails too.
  struct Case {
    const char* name;
    bool close_to_tray;
    std::vector<std::string> window_calls;
    std::vector<int> exits;
  } cases[] = {
      {"win_close", true, {"hide"}, {}},
      {"win_close", false, {}, {0}},
      {"win_minimize", false, {"minimize"}, {}},
      {"win_toggle_maximize", true, {"toggle_maximize"}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} close_to_tray={}", k.name, k.close_to_tray));
    // A new Bench for each case, because the recorded window calls and exits add up over its life.
    Bench b;
    b.c->settings.set(with_close_to_tray(k.close_to_tray));
    auto e = b.answer(k.name);
    EXPECT_TRUE(e.resolved);
    EXPECT_EQ(e.json, "null");
    EXPECT_EQ(b.app->window.calls(), k.window_calls);
    EXPECT_EQ(b.app->exits(), k.exits);
  }
}

TEST(ShellCommands, WindowCommandsWithoutAWindowAreRefusedBeforeTheBody) {
  Bench b;
  b.app->has_window = false;
  // With close_to_tray off, the body of win_close would exit. That makes the empty exit list at
  // the end proof that the body was not reached.
  b.c->settings.set(with_close_to_tray(false));
  for (const char* name : {"win_close", "win_minimize", "win_toggle_maximize"}) {
    auto e = b.answer(name);
    EXPECT_FALSE(e.resolved);
    EXPECT_EQ(e.json, text_json(fmt::format("command {} has no window to act on", name)));
  }
  EXPECT_TRUE(b.app->exits().empty());
}

TEST(ShellCommands, DownloadsStateCopiesEveryJobsState) {
  Bench b;
  EXPECT_EQ(b.answer("downloads_state").json, "[]");

  b.c->downloads.with([](auto& jobs) {
    DownloadJob a;
    // Filled by position, in the order of the JSON keys expected below: id, name, version, stage,
    // done_bytes, total_bytes, speed, eta_s, paused. Reordering the struct would shift these
    // values.
    a.state = {"alpha", "Alpha \"One\"", 3, "fetching", 10, 100, 2048.5, 44.0, false};
    a.fetched = 999;  // control fields never reach the page
    DownloadJob z;
    // JSON has no NaN, so this speed must come out as null, just like the empty eta_s beside it.
    z.state = {"zeta", "Zeta", 1, "paused", 0, 7, std::nan(""), std::nullopt, true};
    jobs.emplace("alpha", a);
    jobs.emplace("zeta", z);
  });
  auto e = b.answer("downloads_state");
  EXPECT_TRUE(e.resolved);
  // Compared as text, not as parsed JSON, so key order, escaping and number format count as well:
  // 44.0 keeps its fraction.
  EXPECT_EQ(e.json,
            R"([{"id":"alpha","name":"Alpha \"One\"","version":3,"stage":"fetching","done_bytes":10,)"
            R"("total_bytes":100,"speed":2048.5,"eta_s":44.0,"paused":false},)"
            R"({"id":"zeta","name":"Zeta","version":1,"stage":"paused","done_bytes":0,"total_bytes":7,)"
            R"("speed":null,"eta_s":null,"paused":true}])");
}

TEST(ShellCommands, FriendsListRejectsUntilTheFirstRefreshThenAnswersTheCopy) {
  Bench b;
  // Before the first refresh the answer is an error and not an empty list, so the page can tell
  // "not known yet" from "no friends".
  auto loading = b.answer("friends_list");
  EXPECT_FALSE(loading.resolved);
  EXPECT_EQ(loading.json, R"({"code":"loading","message":"Friends are still loading."})");

  FriendsResp lists;
  // Also filled by position: id, username, avatar, state, game, since, last_seen. The empty
  // optionals must appear as null and not be left out.
  lists.friends.push_back({"u1", "ann", "/v1/avatars/a.png", "in_game", "g1", 1700000000, std::nullopt});
  lists.incoming.push_back({"u2", "bo", std::nullopt, "", std::nullopt, std::nullopt, 1600000000});
  b.c->friends.set(lists);
  auto e = b.answer("friends_list");
  EXPECT_TRUE(e.resolved);
  EXPECT_EQ(e.json,
            R"({"friends":[{"id":"u1","username":"ann","avatar":"/v1/avatars/a.png","state":"in_game",)"
            R"("game":"g1","since":1700000000,"last_seen":null}],)"
            R"("incoming":[{"id":"u2","username":"bo","avatar":null,"state":"","game":null,"since":null,)"
            R"("last_seen":1600000000}],"outgoing":[]})");
}

// ---- how bodies are run and answered -------------------------------------------------------------

std::uint64_t this_thread_tag() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

// Answers with a hash of the thread it runs on, so the test can read from the answer where the
// body ran.
Result<json::JsonText> probe_sync(const CoreRef&, const std::string&) { return json::JsonText(json::Value(this_thread_tag())); }

rt::Task<Result<json::JsonText>> probe_async(CoreRef c, std::string id) {
  // Sent before the answer on purpose; the order test below checks that the page gets the two in
  // this order.
  emit_event(*c, "probe", json::Value(id));
  co_return json::JsonText(json::Value(this_thread_tag()));
}

Result<json::JsonText> throwing_sync(const CoreRef&, const std::string&) { throw std::runtime_error("boom"); }

rt::Task<Result<json::JsonText>> throwing_async(CoreRef, std::string id) {
  // The co_return below makes this function a coroutine, so the exception arises inside the task
  // and not in the call that creates it. `run` passes "x" as the id, so the throw is taken.
  if (!id.empty()) throw std::runtime_error("boom");
  co_return json::JsonText::null();
}

std::atomic<bool> g_waiting{false};
// No code here signals it, so the waiting body stays suspended until its task is destroyed; the
// hour is only an upper limit.
rt::WakeSignal g_never;

rt::Task<Result<json::JsonText>> waits_forever(CoreRef c, std::string) {
  c.reset();  // so that dropping Core takes the runtime down with it
  // Set after the Core reference is gone: once the test sees the flag, this task no longer keeps
  // Core alive.
  g_waiting = true;
  co_await g_never.wait_for(std::chrono::hours(1));
  co_return json::JsonText::null();
}

// These commands are not in the command table and cannot be found by name, which is why `run`
// hands them to run_command directly. Decoding still applies: each takes one text under the key
// "id".
constexpr Command kProbeSync = commands::sync_command<&probe_sync, commands::arg::Text>("probe_sync", "id");
constexpr Command kProbeAsync = commands::async_command<&probe_async, commands::arg::Text>("probe_async", "id");
constexpr Command kThrowingSync = commands::sync_command<&throwing_sync, commands::arg::Text>("throwing_sync", "id");
constexpr Command kThrowingAsync =
    commands::async_command<&throwing_async, commands::arg::Text>("throwing_async", "id");
constexpr Command kWaitsForever = commands::async_command<&waits_forever, commands::arg::Text>("waits_forever", "id");

std::shared_ptr<ReplyLog> run(Bench& b, const Command& cmd) {
  auto [reply, log] = make_reply();
  commands::run_command(cmd, b.c, R"({"id":"x"})", std::move(reply));
  return log;
}

TEST(Dispatch, SyncBodiesRunOnTheDispatchingThreadAsyncOnesOnTheRuntime) {
  Bench b;
  auto here = std::to_string(this_thread_tag());
  auto sync = run(b, kProbeSync);
  auto first = run(b, kProbeAsync);
  auto second = run(b, kProbeAsync);
  ASSERT_TRUE(b.app->drain_until([&] { return first->count() && second->count(); }));
  EXPECT_EQ(sync->first().json, here);
  // Both async runs must have left the test thread. They are not compared with each other, since
  // nothing here promises which runtime thread takes a task.
  EXPECT_NE(first->first().json, here);
  EXPECT_NE(second->first().json, here);
}

// Records how many events had reached the page when the answer came.
class OrderReply : public Reply {
 public:
  OrderReply(FakeApp& app, std::atomic<long>& seen) : app_(app), seen_(seen) {}
  // Runs when the answer is delivered, so the number is what the page had received by that moment.
  void resolve(std::string) override { seen_ = static_cast<long>(app_.events().size()); }
  // Differs from the -1 that means "no answer yet": a rejection ends the wait at once and then
  // fails the comparison with 1.
  void reject(std::string) override { seen_ = -2; }

 private:
  FakeApp& app_;
  std::atomic<long>& seen_;
};

TEST(Dispatch, AnEventSentBeforeTheAnswerReachesThePageFirst) {
  Bench b;
  std::atomic<long> seen{-1};
  commands::run_command(kProbeAsync, b.c, R"({"id":"x"})", std::make_shared<OrderReply>(*b.app, seen));
  ASSERT_TRUE(b.app->drain_until([&] { return seen != -1; }));
  // Had the answer overtaken the event, this would be 0.
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(b.app->events(), (std::vector<DeliveredEvent>{{"probe", R"("x")"}}));
}

TEST(Dispatch, ABodyThatThrowsRejectsOnce) {
  Bench b;
  for (const Command* cmd : {&kThrowingSync, &kThrowingAsync}) {
    SCOPED_TRACE(cmd->name);
    auto log = run(b, *cmd);
    ASSERT_TRUE(b.app->drain_until([&] { return log->count() > 0; }));
    EXPECT_EQ(log->count(), 1u);
    EXPECT_FALSE(log->first().resolved);
    // The page gets a fixed text; the exception's own "boom" does not appear in it.
    EXPECT_EQ(log->first().json, R"({"code":"internal","message":"Something went wrong inside ULVO."})");
  }
}

TEST(Dispatch, ATaskDestroyedUnfinishedStillRejects) {
  auto app = std::make_shared<FakeApp>();
  auto runtime = std::make_shared<rt::Runtime>(1);
  // Built by position: port, app, Core. The test passes in its own runtime and keeps a reference,
  // so it can decide when the runtime goes away.
  Bench b{{}, app, Core::create(CoreParts{.app = app, .runtime = runtime})};
  auto log = run(b, kWaitsForever);
  // Waits until the body has started. Shutting down earlier could test a task that never ran,
  // which is another case.
  ASSERT_TRUE(test::wait_until([] { return g_waiting.load(); }));

  // The order matters: stop the runtime, drop Core with its reference to it, then drop the test's
  // own. A reference left over would keep the runtime, and with it the suspended task, alive.
  runtime->shutdown();
  b.c.reset();
  runtime.reset();  // destroys the waiting task
  // The rejection goes through the app's queue, so the app has to outlive Core; the local `app`
  // sees to that.
  ASSERT_TRUE(app->drain_until([&] { return log->count() > 0; }));
  EXPECT_EQ(log->count(), 1u);
  EXPECT_FALSE(log->first().dropped);
  EXPECT_EQ(log->first().json, R"({"code":"stopped","message":"ULVO stopped before this finished."})");
}

TEST(Dispatch, AnswersAreSafeToPlaceInAPage) {
  Bench b;
  // An unknown name is repeated in the answer, which makes it a way for any text to reach the
  // page. This one could close a script element, open an HTML comment, and holds U+2028, a line
  // separator.
  std::string name = "</script>\xE2\x80\xA8<!--";
  auto e = b.answer(name);
  EXPECT_EQ(e.json.find('<'), std::string::npos);
  EXPECT_EQ(e.json.find("\xE2\x80\xA8"), std::string::npos);
  // Parsing gives back the exact name: the characters were escaped, not removed.
  EXPECT_EQ(json::parse(e.json).value_or(nullptr), "unknown command " + name);
}

}  // namespace
