// Verify jobs through the dispatch against real game folders: the outcomes, the refusals, the
// signed pair, cancel, and the progress throttle.
#include <gtest/gtest.h>

#include <functional>

#include "events.hpp"
#include "game_folder_pc.hpp"
#include "games/claim.hpp"
#include "games/job_state.hpp"
#include "games/verify_job.hpp"
#include "ulvo/core/folder_lock.hpp"
#include "ulvo/core/manifest.hpp"

using namespace ulvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::write_text;

namespace {

using Paths = std::vector<std::string>;

// Checks are started through the dispatch and judged by the events that the fake app records. The
// event list only grows, so check() notes how many events there are before it sends the command,
// and outcome() searches from that index on. Both use EXPECT rather than ASSERT because they
// return a value, which GoogleTest's ASSERT macros do not allow.
class VerifyJobs : public test::GameFolders {
 protected:
  // The first "verify" event of the game, from the index `from` on, that ends a check.
  json::Value outcome(const std::string& id, std::size_t from) {
    // Keeps its default value when no check ends in time, so the caller's comparisons run on that
    // and fail as well.
    json::Value found;
    EXPECT_TRUE(pc.app->drain_until([&] {
      const auto all = pc.events("verify");
      // Starting at `from` skips the outcomes of earlier checks of the same game, which stay in
      // the list and would match at once.
      for (std::size_t i = from; i < all.size(); ++i)
        if (all[i]["id"] == id && all[i]["stage"] != "checking") {
          found = all[i];
          return true;
        }
      return false;
    })) << "the check of " << id << " never ended";
    return found;
  }
  // Runs one check to its end: its outcome, and for a finished check the "games" that follows.
  json::Value check(const std::string& id) {
    // Both counts are taken before the command. Counted afterwards, an event sent during the call
    // would already be included and the waits below would miss it.
    const auto games = pc.events("games").size();
    const auto from = pc.events("verify").size();
    auto a = call("game_verify", id);
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    auto end = outcome(id, from);
    // Only these two stages wait for a "games" event; a check that ended in any other way is
    // returned at once.
    if (end["stage"] == "clean" || end["stage"] == "damaged") {
      EXPECT_TRUE(pc.app->drain_until([&] { return pc.events("games").size() > games; }));
    }
    return end;
  }
  bool marked(const std::string& id) const { return pc.c->needs_repair.copy().contains(id); }
};

// All the games are installed in one go, then each folder is changed and checked in turn, so a
// case's id is also its game and its folder name.
TEST_F(VerifyJobs, OutcomesOnRealFolders) {
  struct Case {
    const char* id;
    // Receives the game's folder, after the install and just before the check.
    std::function<void(const fs::path&)> change;
    const char* stage;
    Paths bad, missing, extra;
  };
  // Files the manifest does not list leave a check clean, while a listed file that differs or is
  // gone makes it damaged. The path lists are compared in order, so "data/saves/one.sav" has to
  // come before "notes.txt".
  const Case cases[] = {
      {"extra",
       [](const fs::path& d) {
         write_text(d / "notes.txt", "mine");
         write_text(d / "data/saves/one.sav", "mine");
       },
       "clean", {}, {}, {"data/saves/one.sav", "notes.txt"}},
      {"longer", [](const fs::path& d) { write_text(d / "data/a.pak", std::string(301, 'a')); }, "damaged",
       {"data/a.pak"}, {}, {}},
      {"changed", [](const fs::path& d) { write_text(d / "data/b.pak", std::string(199, 'b') + "c"); }, "damaged",
       {"data/b.pak"}, {}, {}},
      {"missing", [](const fs::path& d) { fs::remove(d / "data/b.pak"); }, "damaged", {}, {"data/b.pak"}, {}},
      {"folder",
       [](const fs::path& d) {
         // The file goes first, because create_directories fails where a regular file has the
         // name. A folder in a file's place is reported as bad, not as missing, and the empty
         // folder inside it is not listed as extra.
         fs::remove(d / "data/a.pak");
         fs::create_directories(d / "data/a.pak/inside");
       },
       "damaged", {"data/a.pak"}, {}, {}},
  };
  std::vector<fake::SignedGame> games;
  for (const auto& c : cases) games.push_back(test::small_game(c.id));
  install_listed(games);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    c.change(folder(c.id));
    // A mark from before is replaced by what the check finds.
    pc.c->needs_repair.with([&](auto& m) { m.insert(c.id); });
    auto end = check(c.id);
    EXPECT_EQ(end["stage"], c.stage);
    EXPECT_EQ(end["bad"], json::Value(c.bad));
    EXPECT_EQ(end["missing"], json::Value(c.missing));
    EXPECT_EQ(end["extra"], json::Value(c.extra));
    EXPECT_EQ(end["message"], "");
    // The outcome shows the check as complete.
    EXPECT_EQ(end["done_bytes"], 500u + std::string("MZ program of ").size() + std::string(c.id).size());
    // For "extra" both are 500 + 14 + 5 = 519. The same sum holds for "longer", whose a.pak has
    // 301 bytes on disk, and for "missing", so the totals follow the listed files and not what the
    // folder holds.
    EXPECT_EQ(end["done_bytes"], end["total_bytes"]);
    EXPECT_EQ(end["files_done"], 3u);
    EXPECT_EQ(end["files_total"], 3u);
    // The mark was set by hand before every check, so the clean case shows that it is taken away
    // and the others that it is there afterwards.
    EXPECT_EQ(marked(c.id), std::string(c.stage) == "damaged");

    // The library follows the outcome, and the state stays to be read.
    EXPECT_EQ(last_rows()[c.id]["needs_repair"], marked(c.id));
    // The list has to be sent after the outcome; the other way round, the window would show rows
    // from before the check.
    EXPECT_EQ(event_names().back(), "games");
    EXPECT_EQ(call("game_verify_state", c.id).value, end);
  }
}

TEST_F(VerifyJobs, RefusalsTouchNothing) {
  install_listed({test::small_game("g1")});
  // The job is put straight into the shared map and no download runs. A paused job is enough to
  // refuse the check.
  pc.c->downloads.with([](auto& jobs) {
    DownloadJob paused;
    paused.state.id = "g1";
    paused.state.stage = "paused";
    paused.state.paused = true;
    jobs.emplace("g1", paused);
  });
  // Counted after the set-up, so that only events caused by the refused commands would change it.
  const auto events = pc.app->events().size();
  struct Case {
    const char* id;
    const char* message;
  };
  // "g2" is a well-formed id without an installed game, while "G1" and "g1!" break the id rule and
  // get the other message.
  const Case cases[] = {
      {"g1", "Wait for the download to finish first."},
      {"g2", "The game is not installed."},
      {"G1", "Unknown game."},
      {"g1!", "Unknown game."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto a = call("game_verify", c.id);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, json::Value({{"code", "error"}, {"message", c.message}}));
  }
  // Whatever holds the game is named: a job just starting or ending, a check whose records are
  // still being read, an uninstall.
  pc.c->downloads.with([](auto& jobs) { jobs.clear(); });
  const std::pair<ClaimHolder, const char*> holders[] = {
      {ClaimHolder::Download, "Wait for the download to finish first."},
      {ClaimHolder::Check, "ULVO is already checking this game."},
      {ClaimHolder::Uninstall, "ULVO is uninstalling this game."},
  };
  for (const auto& [holder, message] : holders) {
    // The claim lasts for one pass of the loop. If it outlived the pass, the next claim_game on
    // "g1" would find the game still held.
    auto held = claim_game(pc.c, "g1", holder);
    ASSERT_TRUE(held);
    EXPECT_EQ(call("game_verify", "g1").value, json::Value({{"code", "error"}, {"message", message}}));
  }
  EXPECT_EQ(pc.app->events().size(), events);
  EXPECT_TRUE(pc.c->verify.copy().empty());
  EXPECT_TRUE(pc.c->claims.copy().empty());

  // A check in hand refuses a second; one that ended lets the next start afresh.
  pc.c->verify.with([](auto& jobs) { jobs["g1"].state.id = "g1"; });
  // No claim is held at this point, so the entry in the verify map is by itself enough to refuse.
  EXPECT_EQ(call("game_verify", "g1").value,
            json::Value({{"code", "error"}, {"message", "ULVO is already checking this game."}}));
  set_verify_state(*pc.c, "g1", "clean", {}, {}, {}, "");
  ASSERT_EQ(check("g1")["stage"], "clean");
  // The number of events so far is also the index of the next one, so at(first) below is the
  // opening event of the second check. It starts from 0 bytes and 0 files although the stored
  // state of the first check was complete.
  const auto first = pc.events("verify").size();
  ASSERT_EQ(check("g1")["stage"], "clean");
  const auto second_start = pc.events("verify").at(first);
  EXPECT_EQ(second_start["done_bytes"], 0u);
  EXPECT_EQ(second_start["files_done"], 0u);
  EXPECT_EQ(second_start["files_total"], 3u);
}

TEST_F(VerifyJobs, ACheckInHandRefusesASecondAndCancelEndsIt) {
  install_listed({test::small_game("g1")});
  auto held = core::lock_game_folder(folder("g1"));  // another writer of the folder: the check waits
  ASSERT_TRUE(held && held->held());
  const auto from = pc.events("verify").size();
  ASSERT_TRUE(call("game_verify", "g1").ok);
  EXPECT_EQ(call("game_verify_state", "g1").value["stage"], "checking");
  EXPECT_EQ(call("game_verify", "g1").value,
            json::Value({{"code", "error"}, {"message", "ULVO is already checking this game."}}));

  // The folder lock is still held here, so the cancel has to end a check that is waiting for the
  // lock, not one that is reading files. That is why every count in the outcome is 0.
  EXPECT_EQ(call("game_verify_cancel", "g1").text, "null");
  auto end = outcome("g1", from);
  EXPECT_EQ(end, json::Value::parse(R"({"id":"g1","stage":"cancelled","done_bytes":0,"total_bytes":0,)"
                                    R"("files_done":0,"files_total":0,"bad":[],"missing":[],"extra":[],"message":""})"));
  // A cancelled check leaves no state to read, unlike a clean or damaged one.
  EXPECT_EQ(call("game_verify_state", "g1").text, "null");
  EXPECT_FALSE(pc.c->needs_repair.copy().contains("g1"));
  // The claim may outlast the outcome event, and a new check is refused while it is held.
  ASSERT_TRUE(pc.app->drain_until([&] { return pc.c->claims.copy().empty(); }));

  // Once the folder is free, a new check runs to its end.
  held->release();
  EXPECT_EQ(check("g1")["stage"], "clean");
}

TEST_F(VerifyJobs, TheSignedPairIsWhatTheGameIsCheckedAgainst) {
  // Version 4 leaves room for a properly signed version 3 further down.
  const auto g = test::small_game("g1", 4);
  install_listed({g});
  const auto meta = folder("g1") / ".ulvo";
  const auto bad_pair = json::Value(
      {{"code", "bad_signature"},
       {"message", "The saved record of this game does not match its signature. Use Repair to restore it."}});

  // Without signed.sig the check runs against installed.json.
  write_text(meta / "signed.json", "not even JSON");
  EXPECT_EQ(check("g1")["stage"], "clean");

  // A pair that signs a version listing one more file is what the folder is checked against.
  auto listed_more = g.setup;
  // The file is added to the manifest only and never written to the folder, so it must come back
  // as missing, and the total rises from 3 files to 4.
  listed_more.files.push_back({"data/c.pak", "c"});
  const auto more = fake::make_signed_game(listed_more);
  write_text(meta / "signed.json", more.manifest_bytes);
  write_text(meta / "signed.sig", more.signature);
  auto end = check("g1");
  EXPECT_EQ(end["stage"], "damaged");
  EXPECT_EQ(end["missing"], json::Value(Paths{"data/c.pak"}));
  EXPECT_EQ(end["files_total"], 4u);

  struct Case {
    const char* name;
    std::string bytes, signature;
    json::Value error;
  };
  std::string flipped = g.manifest_bytes;
  // Flips the lowest bit of the middle byte: the length stays the same and only the signature can
  // tell.
  flipped[flipped.size() / 2] ^= 1;
  auto older = g.setup;
  older.version = 3;
  const auto v3 = fake::make_signed_game(older);
  // Each case replaces both files of the pair, so none depends on the one before. The expected
  // error for "{}" is built from parse_manifest's own error, so the test does not repeat its
  // wording.
  const Case cases[] = {
      {"one byte changed", flipped, g.signature, bad_pair},
      {"signed, but version 3 beside installed version 4", v3.manifest_bytes, v3.signature, bad_pair},
      {"signed, but not a manifest", "{}", fake::fixture_sign("{}"),
       serialize_app_error(app_error_from_store(core::parse_manifest("{}").error()))},
      {"a signature of 63 bytes", g.manifest_bytes, g.signature.substr(0, 63), bad_pair},
  };
  const auto events = pc.app->events().size();
  // This is the "damaged" state of the check above, which the refused commands must leave in
  // place.
  const auto state = call("game_verify_state", "g1").value;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(meta / "signed.json", c.bytes);
    write_text(meta / "signed.sig", c.signature);
    auto a = call("game_verify", "g1");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
  EXPECT_EQ(pc.app->events().size(), events);
  EXPECT_EQ(call("game_verify_state", "g1").value, state);
}

// Unlike game_verify, these two commands do not answer a malformed id with "Unknown game.": it
// gets null, like an id that has no entry.
TEST_F(VerifyJobs, StateAndCancelAnswerNullForAGameWithoutEntry) {
  for (const char* id : {"never", "NOT an id!", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call("game_verify_state", id).text, "null");
    EXPECT_EQ(call("game_verify_cancel", id).text, "null");
  }
  EXPECT_TRUE(pc.app->events().empty());
  EXPECT_TRUE(pc.c->verify.copy().empty());
}

// ---- the progress throttle and the stored outcome, on a Core of their own ----

class VerifyState_ : public ::testing::Test {
 protected:
  // Returns every "verify" event since the start of the test, not just the new ones. A payload
  // that does not parse still takes a place in the list, so the counts stay right.
  std::vector<json::Value> sent() {
    app->drain();
    std::vector<json::Value> out;
    for (const auto& e : app->events())
      if (e.name == "verify") out.push_back(json::parse_free(e.payload).value_or(json::Value()));
    return out;
  }
  // Members are initialised in the order they are declared, so the app and the clock must stay
  // above the Core that is created from them.
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CoreRef c = Core::create({.app = app, .clock = clock});
};

TEST_F(VerifyState_, ProgressIsSentFirstThenAtMostEvery100msAndWhenComplete) {
  VerifyJob entry;
  entry.state.id = "g1";
  const JobFlag flag = entry.cancel;
  c->verify.with([&](auto& jobs) { jobs["g1"] = entry; });
  VerifyProgress progress(c, "g1");

  struct Step {
    std::chrono::milliseconds advance;
    std::uint64_t done;
    bool sent;
  };
  // The clock moves before each report. Counted from the first report, the reports come at 0, 0,
  // 99, 100, -400, -400 and -400 ms, and the last two are sent only because 100 of 100 bytes are
  // done.
  const Step steps[] = {
      {0ms, 0, true},       // the first report
      {0ms, 10, false},     // at once after it
      {99ms, 20, false},    // not yet 100 ms
      {1ms, 30, true},      // 100 ms
      {-500ms, 40, false},  // a clock that went back: no time passed
      {0ms, 100, true},     // complete: always
      {0ms, 100, true},
  };
  std::size_t want = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.done);
    clock->advance(s.advance);
    progress.report({s.done, 100, s.done / 50, 2, core::ProgressPhase::Verifying});
    // sent() returns all events so far, so the expected number is a running total: 1 after the
    // first step and 4 after the last.
    if (s.sent) ++want;
    auto events = sent();
    ASSERT_EQ(events.size(), want);
    if (s.sent) {
      EXPECT_EQ(events.back()["done_bytes"], s.done);
      EXPECT_EQ(events.back()["stage"], "checking");
      EXPECT_EQ(events.back()["files_total"], 2u);
    }
  }
  const auto kept = c->verify.copy().at("g1");
  EXPECT_EQ(kept.state.done_bytes, 100u);
  EXPECT_EQ(kept.cancel, flag) << "the entry keeps its cancel flag";

  // A report for a game without an entry is sent but makes none.
  VerifyProgress other(c, "g2");
  // The throttle belongs to the VerifyProgress object: this is the first report of a new one, so
  // it goes out although the clock has not moved.
  other.report({0, 5, 0, 1, core::ProgressPhase::Verifying});
  EXPECT_EQ(sent().back()["id"], "g2");
  EXPECT_FALSE(c->verify.copy().contains("g2"));
}

TEST_F(VerifyState_, AnOutcomeShowsTheCheckItEndsAsComplete) {
  VerifyJob entry;
  entry.state.id = "g1";
  entry.state.done_bytes = 10;
  entry.state.total_bytes = 500;
  entry.state.files_done = 1;
  entry.state.files_total = 3;
  const JobFlag flag = entry.cancel;
  c->verify.with([&](auto& jobs) { jobs["g1"] = entry; });

  // The entry stood at 10 of 500 bytes and 1 of 3 files. The outcome raises both to their totals,
  // even for a check that failed.
  set_verify_state(*c, "g1", "failed", {}, {}, {}, "Could not finish: io: broken");
  auto kept = c->verify.copy().at("g1");
  EXPECT_EQ(kept.cancel, flag);
  EXPECT_EQ(sent().back(), json::Value::parse(R"({"id":"g1","stage":"failed","done_bytes":500,"total_bytes":500,)"
                                              R"("files_done":3,"files_total":3,"bad":[],"missing":[],"extra":[],)"
                                              R"("message":"Could not finish: io: broken"})"));

  // Without an entry (a repair's own check) the counts are 0 and an entry is made.
  set_verify_state(*c, "g2", "clean", {}, {}, {"x"}, "");
  kept = c->verify.copy().at("g2");
  EXPECT_EQ(kept.state.total_bytes, 0u);
  EXPECT_EQ(kept.state.extra, Paths{"x"});
  // The entry made here has a cancel flag of its own, not yet set.
  EXPECT_FALSE(kept.cancel->load());
}

}  // namespace
