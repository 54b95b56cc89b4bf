// Install, update and repair jobs through the dispatch against the fake service over HTTPS: the
// refusals of a start, the signed manifest, each ending with its events in order, pause and
// resume from the stored chunks, repair of damaged files only, and an install whose process was
// killed half way, finished by the next start.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "../core/store_fixture.hpp"
#include "base/data_dir.hpp"
#include "child_process.hpp"
#include "chunks.hpp"
#include "commands/bridge.hpp"
#include "games/install_job.hpp"
#include "games/jobs.hpp"
#include "library.hpp"
#include "library_pc.hpp"
#include "settings.hpp"
#include "ulvo/core/folder_lock.hpp"
#include "ulvo/core/manifest.hpp"

using namespace ulvo;
namespace fs = std::filesystem;

namespace {

fake::SignedGame game_of(const std::string& id, std::uint32_t version = 1, char fill = 'a') {
  return fake::make_signed_game({.game = id,
                                 .name = "Game " + id,
                                 .version = version,
                                 .files = {{"bin/game.exe", "MZ program of " + id + std::string(1, fill)},
                                           {"data/a.pak", std::string(3000, fill)},
                                           {"data/b.pak", std::string(3000, static_cast<char>(fill + 1))}},
                                 .chunk_size = 512});
}

// Z: the compressed sizes of every chunk the manifest lists, as a first install counts them.
std::uint64_t listed_zsize(const fake::SignedGame& g) {
  std::uint64_t z = 0;
  const auto m = core::parse_manifest(g.manifest_bytes);
  for (const auto& c : m->chunks) z += c.zsize;
  return z;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A game whose chunks are all different and do not compress: each is fetched and kept on its own.
fake::SignedGame noisy_game(const std::string& id) {
  std::mt19937 gen(19);
  auto noise = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(gen());
    return s;
  };
  return fake::make_signed_game({.game = id,
                                 .name = "Game " + id,
                                 .files = {{"bin/game.exe", noise(10000)},
                                           {"data/a.pak", noise(40000)},
                                           {"data/b.pak", noise(30000)}},
                                 .chunk_size = 4096});
}

// The chunks a job has kept in the folder, in chunk files or whole in its stage, by hash.
std::set<std::string> kept_chunks(const fs::path& folder, const fake::SignedGame& g) {
  return core::test::stored_chunks(folder, *core::parse_manifest(g.manifest_bytes));
}

// Stops a job's thread at a seam until the test has acted and opens the gate.
class Gate {
 public:
  // On the job's thread; gives up after a while so that a failed test cannot hang the job.
  void arrive_and_wait() {
    std::unique_lock l(m_);
    arrived_ = true;
    cv_.wait_for(l, std::chrono::seconds(30), [&] { return open_; });
  }
  bool arrived() const {
    std::lock_guard l(m_);
    return arrived_;
  }
  void open() {
    {
      std::lock_guard l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool arrived_ = false, open_ = false;
};

class Jobs : public ::testing::Test {
 protected:
  // Event names in order, "download" and "verify" with their stage: "download:done".
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    const auto all = pc.app->events();
    for (std::size_t i = from_; i < all.size(); ++i) {
      const auto& e = all[i];
      auto v = json::parse_free(e.payload).value_or(json::Value());
      if ((e.name == "download" || e.name == "verify") && v.is_object())
        out.push_back(e.name + ":" + v["stage"].get<std::string>());
      else
        out.push_back(e.name);
    }
    return out;
  }
  // The events from the job's ending on: the stages of progress dropped.
  std::vector<std::string> ending() const {
    std::vector<std::string> out;
    for (auto& e : order())
      if (e != "download:verifying" && e != "download:fetching" && e != "download:installing") out.push_back(e);
    return out;
  }
  bool ended(std::string_view stage) {
    return pc.app->drain_until([&] {
      for (const auto& e : order())
        if (e == "download:" + std::string(stage)) return true;
      return false;
    });
  }
  // Later order() and ended() look only at the events from here on.
  void mark() { from_ = pc.app->events().size(); }
  // Waits until no task or thread holds the Core but the test (the job and its refresh ended).
  bool settled() {
    const bool quiet = pc.app->drain_until([&] { return pc.c.use_count() == 1 && pc.c->claims.copy().empty(); });
    // A thread queues its last events before it lets go of the Core: deliver those too.
    pc.app->drain();
    return quiet;
  }
  // Starts the command and holds its chunk downloads until `act` has run.
  void start_held(std::string_view command, const std::function<void()>& act) {
    store.hold(true);
    ASSERT_TRUE(call(command, "g1").ok);
    ASSERT_TRUE(pc.app->drain_until([&] { return store.waiting() > 0; }));
    act();
    store.hold(false);
  }
  // Starts the command and pauses it while its chunks are in flight.
  void pause_midway(std::string_view command) {
    start_held(command, [&] { ASSERT_TRUE(call("game_pause", "g1").ok); });
    ASSERT_TRUE(ended("paused"));
    ASSERT_TRUE(settled());
  }
  void publish(const fake::SignedGame& g) {
    library.publish(g);
    store.put_all(g.chunks);
  }
  // Sends the command and leaves its answer to the log.
  std::shared_ptr<test::ReplyLog> send(std::string_view command, const std::string& id) {
    auto [reply, log] = test::make_reply();
    dispatch_command(pc.c, command, json::compact(json::Value{{"id", id}}), std::move(reply));
    return log;
  }
  std::size_t chunk_requests() const { return store.requests().size(); }
  fs::path meta(const std::string& id) const { return pc.game_folder(id) / ".ulvo"; }
  test::Answer call(std::string_view name, const std::string& id) { return pc.call(name, {{"id", id}}); }

  test::DataFolderGuard folder;
  fake::FakeService fake;
  fake::FakeAuth auth{fake};
  fake::FakeLibrary library{fake, &auth};
  fake::ChunkStore store{fake};
  // Run on a job's thread when it has seen its pause, before it ends as paused, and at each named
  // step of a game's file work (see JobStep); set them before the job starts.
  std::function<void()> pausing;
  std::function<void(std::string_view id, std::string_view step)> step;
  test::LibraryPc pc{fake, auth,
                     CoreParts{.timings = test::quick_timings(),
                               .job_pausing = [this](std::string_view) {
                                 if (pausing) pausing();
                               },
                               .job_step = [this](std::string_view id, std::string_view at) {
                                 if (step) step(id, at);
                               }}};
  std::size_t from_ = 0;
};

TEST_F(Jobs, AnInstallEndsWithHistoryThenDoneAndTheSignedPair) {
  auto g = game_of("g1");
  publish(g);
  auto a = call("game_install", "g1");
  ASSERT_TRUE(a.ok) << a.text;
  // The first record is out before the command answers.
  ASSERT_FALSE(pc.events("download").empty());
  EXPECT_EQ(pc.events("download")[0]["stage"], "verifying");
  ASSERT_TRUE(ended("done"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(ending(), (std::vector<std::string>{"history", "download:done", "games", "updates"}));
  auto done = pc.events("download").back();
  EXPECT_EQ(done["done_bytes"], listed_zsize(g));
  EXPECT_EQ(done["total_bytes"], listed_zsize(g));
  EXPECT_EQ(pc.events("history").back()[0]["bytes"], listed_zsize(g));
  EXPECT_EQ(read_file(meta("g1") / "signed.json"), g.manifest_bytes);
  EXPECT_EQ(read_file(meta("g1") / "signed.sig"), g.signature);
  EXPECT_EQ(read_file(pc.game_folder("g1") / "data/a.pak"), std::string(3000, 'a'));
  EXPECT_TRUE(pc.c->downloads.copy().empty());
  EXPECT_FALSE(fs::exists(meta("g1") / "chunks"));
}

TEST_F(Jobs, StartRefusalsLeaveNoEntryEventOrThread) {
  publish(game_of("g1"));
  publish(game_of("old", 1));
  pc.install(game_of("old", 2));
  struct Case {
    std::string name, id;
    std::function<void()> arrange;
    std::string code, message;
    std::optional<ClaimHolder> holder = std::nullopt;  // who holds the game's claim meanwhile
  };
  const std::vector<Case> cases = {
      {"bad id", "G1", [] {}, "error", "Unknown game."},
      {"too long", std::string(33, 'a'), [] {}, "error", "Unknown game."},
      {"running game", "g1", [&] { pc.c->running.with([](auto& r) { r.insert("g1"); }); }, "error",
       "Close the game before updating or repairing it."},
      {"checking", "g1", [&] { pc.c->verify.with([](auto& v) { v["g1"].state.id = "g1"; }); }, "error",
       "ULVO is still checking this game's files."},
      // The refusal names what holds the game.
      {"claimed by a start", "g1", [] {}, "error", "This game is already downloading.", ClaimHolder::Download},
      {"claimed by a check reading its records", "g1", [] {}, "error", "ULVO is still checking this game's files.",
       ClaimHolder::Check},
      {"claimed by an uninstall", "g1", [] {}, "error", "ULVO is uninstalling this game.", ClaimHolder::Uninstall},
      {"downgrade", "old", [] {}, "downgrade",
       "The server offered an older version than the one installed. ULVO will not go back."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    pc.c->running.with([](auto& r) { r.clear(); });
    pc.c->verify.with([](auto& v) { v.clear(); });
    k.arrange();
    std::optional<GameClaim> held;
    if (k.holder) held = std::move(*claim_game(pc.c, "g1", *k.holder));
    auto a = call("game_install", k.id);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.code(), k.code);
    EXPECT_EQ(a.value["message"], k.message);
    EXPECT_TRUE(pc.c->downloads.copy().empty());
    EXPECT_TRUE(pc.app->events().empty());
  }
  EXPECT_EQ(chunk_requests(), 0u);
  pc.c->verify.with([](auto& v) { v.clear(); });

  // A running job refuses a second start.
  store.hold(true);
  ASSERT_TRUE(call("game_install", "g1").ok);
  auto again = call("game_resume", "g1");
  EXPECT_EQ(again.value["message"], "This game is already downloading.");
  (void)call("game_cancel", "g1");
  store.hold(false);
  ASSERT_TRUE(ended("cancelled"));
  ASSERT_TRUE(settled());
}

TEST_F(Jobs, TheSignatureIsCheckedOverTheRawBytesBeforeParsing) {
  auto g = game_of("g1");
  publish(g);
  std::string changed = g.manifest_bytes;
  changed[changed.find("Game g1")] = 'N';
  struct Case {
    std::string name, body;
    std::optional<std::string> header;
    std::string code, message;
  };
  const std::string unsigned_msg = "The game files are not signed, so ULVO will not install them.";
  const std::string unverified = "The files could not be verified, so ULVO will not install them.";
  const std::vector<Case> cases = {
      {"missing", g.manifest_bytes, std::nullopt, "bad_signature", unverified},
      {"garbage", g.manifest_bytes, "!!!!", "bad_signature", unsigned_msg},
      {"not visible ascii", g.manifest_bytes, "\x7f" + g.signature_b64, "bad_signature", unverified},
      {"one byte changed", changed, g.signature_b64, "bad_signature", unverified},
      {"wrapped in white space", g.manifest_bytes, " \t " + g.signature_b64 + "\t  ", "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake::Answer ans = fake::Answer::text(200, k.body, "application/json");
    if (k.header) ans.headers.push_back({"x-ulvo-signature", *k.header});
    fake.script("GET", "/games/g1/manifest", ans);
    auto a = call("game_install", "g1");
    if (k.code.empty()) {
      ASSERT_TRUE(a.ok) << a.text;
      ASSERT_TRUE(ended("done"));
      ASSERT_TRUE(settled());
      continue;
    }
    EXPECT_EQ(a.code(), k.code);
    EXPECT_EQ(a.value["message"], k.message);
    EXPECT_TRUE(pc.app->events().empty());
  }
  ASSERT_TRUE(settled());
}

TEST_F(Jobs, AManifestOfAnotherGameIsRefused) {
  auto other = game_of("g2");
  publish(game_of("g1"));
  fake::Answer wrong = fake::Answer::text(200, other.manifest_bytes, "application/json");
  wrong.headers.push_back({"x-ulvo-signature", other.signature_b64});
  fake.script("GET", "/games/g1/manifest", wrong);
  auto a = call("game_install", "g1");
  EXPECT_EQ(a.code(), "bad_manifest");
  EXPECT_EQ(a.value["message"], "The server sent the wrong game. Nothing was installed.");
  EXPECT_TRUE(pc.app->events().empty());
  EXPECT_FALSE(fs::exists(pc.game_folder("g1")));
}

// The limit is on the bytes, whether the answer announces them or not: a correctly signed manifest
// of exactly 64 MiB (white space inside its object) installs, one byte more is refused before any
// of the job exists.
TEST_F(Jobs, AManifestOfExactlyTheLimitIsReadAndOneByteMoreIsNot) {
  auto g = game_of("g1");
  publish(g);
  struct Case {
    std::string name;
    std::uint64_t size;
    bool announced;
  };
  const std::vector<Case> cases = {
      {"the limit, announced", kManifestLimit, true},
      {"the limit, unannounced", kManifestLimit, false},
      {"one byte over, announced", kManifestLimit + 1, true},
      {"one byte over, unannounced", kManifestLimit + 1, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(pc.game_folder("g1"));
    mark();
    std::string padded = g.manifest_bytes;
    padded.insert(1, k.size - padded.size(), ' ');
    fake::Answer ans = fake::Answer::text(200, padded, "application/json");
    ans.headers.push_back({"x-ulvo-signature", fake::base64(fake::fixture_sign(padded))});
    ans.unannounced = !k.announced;
    fake.script("GET", "/games/g1/manifest", std::move(ans));
    auto a = call("game_install", "g1");
    if (k.size > kManifestLimit) {
      EXPECT_EQ(a.code(), "network");
      EXPECT_EQ(a.value["message"], "The manifest is too large.");
      EXPECT_TRUE(order().empty());
      EXPECT_FALSE(fs::exists(pc.game_folder("g1")));
      continue;
    }
    ASSERT_TRUE(a.ok) << a.text;
    ASSERT_TRUE(ended("done"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(fs::file_size(meta("g1") / "signed.json"), k.size) << "the bytes as received";
    EXPECT_EQ(read_file(pc.game_folder("g1") / "data/a.pak"), std::string(3000, 'a'));
  }
}

TEST_F(Jobs, PauseKeepsTheEntryAndChunksAndResumeFetchesOnlyTheRest) {
  auto g = game_of("g1");
  publish(g);
  // The last chunk's first try is not answered, so the pause finds the job still downloading.
  const std::string last = core::parse_manifest(g.manifest_bytes)->chunks.back().hash;
  store.script(last, {fake::ChunkTry::delayed(std::chrono::minutes(10))});
  store.hold(true);
  ASSERT_TRUE(call("game_install", "g1").ok);
  ASSERT_TRUE(pc.app->drain_until([&] { return store.waiting() > 0; }));
  // Let the first chunks through, then pause with the rest in flight.
  store.hold(false);
  ASSERT_TRUE(pc.app->drain_until([&] { return chunk_requests() >= 4 && store.tries(last) > 0; }));
  ASSERT_TRUE(call("game_pause", "g1").ok);
  ASSERT_TRUE(ended("paused"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(ending(), (std::vector<std::string>{"download:paused"})) << "no refresh after a pause";
  auto paused = pc.events("download").back();
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(paused["speed"], 0);
  EXPECT_TRUE(paused["eta_s"].is_null());
  ASSERT_EQ(pc.c->downloads.copy().size(), 1u);

  const std::set<std::string> stored = kept_chunks(pc.game_folder("g1"), g);
  const std::size_t before = chunk_requests();
  mark();
  ASSERT_TRUE(call("game_resume", "g1").ok);
  ASSERT_TRUE(ended("done"));
  ASSERT_TRUE(settled());
  const auto q = store.requests();
  for (std::size_t i = before; i < q.size(); ++i) EXPECT_FALSE(stored.contains(q[i].hash)) << "fetched again";
  EXPECT_EQ(q.size() - before + stored.size(), g.chunks.size());
  EXPECT_EQ(read_file(pc.game_folder("g1") / "data/b.pak"), std::string(3000, 'b'));
}

TEST_F(Jobs, CancelRunningAndCancelPaused) {
  auto g = game_of("g1");
  publish(g);
  start_held("game_install", [&] {
    ASSERT_TRUE(call("game_pause", "g1").ok);
    ASSERT_TRUE(call("game_cancel", "g1").ok);  // overrides the pause not yet taken
  });
  ASSERT_TRUE(ended("cancelled"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(ending(), (std::vector<std::string>{"download:cancelled", "games", "updates"}));
  EXPECT_FALSE(fs::exists(pc.game_folder("g1"))) << "a first install leaves nothing";
  EXPECT_TRUE(pc.events("notice").empty());

  // A paused job, cancelled after the games folder setting moved: the job's own folder is cleaned.
  mark();
  pause_midway("game_install");
  pc.c->settings.with([&](Settings& s) { s.games_dir = (pc.dir.path() / "elsewhere").string(); });
  mark();
  ASSERT_TRUE(call("game_cancel", "g1").ok);
  EXPECT_EQ(order(), (std::vector<std::string>{"download:cancelled"}));
  EXPECT_EQ(pc.events("download").back()["paused"], true);
  EXPECT_TRUE(pc.c->downloads.copy().empty());
  EXPECT_FALSE(fs::exists(pc.dir.path() / "games" / "g1"));
  // Pause and cancel of an unknown or malformed id answer null and change nothing.
  for (auto id : {"g9", "NOT AN ID"}) {
    EXPECT_TRUE(call("game_pause", id).ok);
    EXPECT_TRUE(call("game_cancel", id).ok);
  }
}

// game_cancel lowers the pause flag under the downloads lock and, seeing no paused entry, leaves
// the ending to the job. A job that had already found its pause must look again under that lock,
// or it would leave a "paused" entry that nothing cancels and no one asked for.
TEST_F(Jobs, ACancelWhileTheJobEndsAsPausedIsNotLost) {
  publish(game_of("g1"));
  Gate gate;
  pausing = [&] { gate.arrive_and_wait(); };
  start_held("game_install", [&] { ASSERT_TRUE(call("game_pause", "g1").ok); });
  ASSERT_TRUE(pc.app->drain_until([&] { return gate.arrived(); }));
  ASSERT_TRUE(call("game_cancel", "g1").ok);
  gate.open();
  ASSERT_TRUE(pc.app->drain_until([&] {
    const auto o = order();
    return std::ranges::find(o, "download:cancelled") != o.end() || std::ranges::find(o, "download:paused") != o.end();
  }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(ending(), (std::vector<std::string>{"download:cancelled", "games", "updates"}));
  auto last = pc.events("download").back();
  EXPECT_EQ(last["done_bytes"], 0);
  EXPECT_EQ(last["paused"], false);
  EXPECT_TRUE(pc.events("notice").empty());
  EXPECT_TRUE(pc.c->downloads.copy().empty());
  EXPECT_FALSE(fs::exists(pc.game_folder("g1"))) << "a first install leaves nothing";
}

// A resume of a paused job holds the game while it fetches its manifest; a pause or cancel meanwhile
// finds only the old paused entry. It reaches the start through the start's own flags: the new
// job begins paused, or ends cancelled with its download discarded, and never runs to its end.
TEST_F(Jobs, APauseOrCancelWhileAResumeFetchesItsManifestReachesTheResume) {
  auto g = game_of("g1");
  publish(g);
  struct Case {
    const char* command;
    std::vector<std::string> ending;
    bool paused_entry;
  };
  const Case cases[] = {
      // game_cancel's own "cancelled" for the paused entry, then the new job's.
      {"game_cancel", {"download:cancelled", "download:cancelled", "games", "updates"}, false},
      {"game_pause", {"download:paused"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    mark();
    pause_midway("game_install");
    const auto kept = kept_chunks(pc.game_folder("g1"), g);
    auto manifest = fake.hold("GET", "/games/g1/manifest");
    mark();
    auto resumed = send("game_resume", "g1");
    ASSERT_TRUE(pc.app->drain_until([&] { return manifest->arrived(); }));
    ASSERT_TRUE(call(k.command, "g1").ok);
    manifest->release();
    ASSERT_TRUE(pc.app->drain_until([&] { return resumed->count() > 0; }));
    EXPECT_TRUE(resumed->first().resolved);
    ASSERT_TRUE(pc.app->drain_until([&] { return ending() == k.ending; })) << testing::PrintToString(ending());
    ASSERT_TRUE(settled());
    EXPECT_EQ(ending(), k.ending);
    EXPECT_FALSE(fs::exists(meta("g1") / "installed.json")) << "the job ran to its end";
    const auto left = pc.c->downloads.copy();
    if (k.paused_entry) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left.at("g1").state.stage, "paused");
      EXPECT_EQ(kept_chunks(pc.game_folder("g1"), g), kept);
      ASSERT_TRUE(call("game_cancel", "g1").ok);
    } else {
      EXPECT_TRUE(left.empty());
      EXPECT_FALSE(fs::exists(pc.game_folder("g1"))) << "the cancel's discard";
    }
  }
}

// The paused ending tells the page before its entry shows "paused": a cancel in between finds a
// running entry and leaves the ending to the job, which then ends cancelled, after the "paused" it
// sent, and discards. The page never keeps a "paused" game that has no entry.
TEST_F(Jobs, ACancelBetweenThePausedEventAndThePausedEntryEndsTheJobCancelled) {
  publish(game_of("g1"));
  Gate gate;
  step = [&](std::string_view, std::string_view at) {
    if (at == "paused") gate.arrive_and_wait();
  };
  start_held("game_install", [&] { ASSERT_TRUE(call("game_pause", "g1").ok); });
  ASSERT_TRUE(pc.app->drain_until([&] { return gate.arrived(); }));
  ASSERT_TRUE(call("game_cancel", "g1").ok);
  gate.open();
  ASSERT_TRUE(ended("cancelled"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(ending(), (std::vector<std::string>{"download:paused", "download:cancelled", "games", "updates"}));
  EXPECT_TRUE(pc.c->downloads.copy().empty());
  EXPECT_TRUE(pc.events("notice").empty());
  EXPECT_FALSE(fs::exists(pc.game_folder("g1"))) << "a first install leaves nothing";
}

// game_cancel of a paused job runs on the window thread: a folder another program is working in
// is not waited for. The entry goes and the page is told; the files stay for the next attempt.
TEST_F(Jobs, ACancelDoesNotWaitForAFolderAnotherProgramHolds) {
  publish(game_of("g1"));
  pause_midway("game_install");
  ASSERT_TRUE(fs::exists(meta("g1") / "chunks"));
  // The other program lets go after a while, so that a cancel that waits fails the test rather
  // than hanging it.
  std::promise<void> holding;
  std::atomic<bool> answered{false};
  std::thread other([&] {
    auto lock = core::lock_game_folder(pc.game_folder("g1"));
    holding.set_value();
    (void)test::wait_until([&] { return answered.load(); }, std::chrono::seconds(10));
  });
  holding.get_future().wait();
  mark();
  EXPECT_TRUE(call("game_cancel", "g1").ok);
  answered = true;
  other.join();
  EXPECT_EQ(order(), (std::vector<std::string>{"download:cancelled"}));
  EXPECT_TRUE(pc.c->downloads.copy().empty());
  EXPECT_TRUE(fs::exists(meta("g1") / "chunks")) << "left to the next attempt";
  ASSERT_TRUE(call("game_install", "g1").ok);
  ASSERT_TRUE(ended("done"));
  ASSERT_TRUE(settled());
}

// A refresh that looked at a game's files while its update committed saw them half way: once a job
// of the game started or ended meanwhile, what that look found is dropped.
TEST_F(Jobs, ARefreshThatLookedWhileAnUpdateRanLeavesTheUpdatedGameUnmarked) {
  pc.install(game_of("g1", 1));
  auto v2 = game_of("g1", 2, 'c');
  publish(v2);
  library.list({{.id = "g1", .name = "Game g1", .version = 2, .access = true}});
  // Cut short: the look finds the game damaged.
  fs::resize_file(pc.game_folder("g1") / "data/a.pak", 10);
  Gate gate;
  std::atomic<int> looks{0};
  step = [&](std::string_view id, std::string_view at) {
    if (at == "checked" && id == "g1" && looks++ == 0) gate.arrive_and_wait();
  };
  auto refreshed = send("games_refresh", "g1");
  ASSERT_TRUE(pc.app->drain_until([&] { return gate.arrived(); }));
  // The update runs to its end meanwhile; its own refresh finds the new files good.
  ASSERT_TRUE(call("game_install", "g1").ok);
  ASSERT_TRUE(ended("done"));
  ASSERT_TRUE(pc.app->drain_until([&] { return !pc.events("updates").empty(); }));
  EXPECT_FALSE(pc.c->needs_repair.copy().contains("g1"));
  gate.open();
  ASSERT_TRUE(pc.app->drain_until([&] { return refreshed->count() > 0; }));
  ASSERT_TRUE(settled());
  EXPECT_FALSE(pc.c->needs_repair.copy().contains("g1")) << "the stale look marked the updated game";
  const auto rows = pc.events("games").back();
  EXPECT_EQ(rows[0]["installed_version"], 2);
  EXPECT_EQ(rows[0]["needs_repair"], false);
}

TEST_F(Jobs, AFailedChunkEndsWithCancelledAndANoticeAndKeepsTheChunks) {
  auto g = game_of("g1");
  publish(g);
  const std::string last = std::prev(g.chunks.end())->first;
  store.script(last, {fake::ChunkTry::status_only(404)});
  ASSERT_TRUE(call("game_install", "g1").ok);
  ASSERT_TRUE(ended("cancelled"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(ending(), (std::vector<std::string>{"download:cancelled", "notice", "games", "updates"}));
  auto notice = pc.events("notice")[0];
  EXPECT_EQ(notice["bad"], true);
  EXPECT_EQ(notice["text"], "Game g1 could not be downloaded: Could not finish: fetch failed: the server said 404");
  EXPECT_EQ(pc.events("download").back()["done_bytes"], 0);
  // The network failed, not the files: what arrived stays for the next attempt.
  EXPECT_TRUE(fs::exists(meta("g1") / "chunks"));
  const std::size_t before = chunk_requests();
  mark();
  ASSERT_TRUE(call("game_install", "g1").ok);
  ASSERT_TRUE(ended("done"));
  ASSERT_TRUE(settled());
  EXPECT_LT(chunk_requests() - before, g.chunks.size());
}

TEST_F(Jobs, AnUpdateWhoseFilesAreAllGoodFetchesNothing) {
  auto v1 = game_of("g1", 1);
  pc.install(v1);
  auto v2 = fake::make_signed_game({.game = "g1", .name = "Game g1", .version = 2, .files = v1.setup.files, .chunk_size = 512});
  publish(v2);
  ASSERT_TRUE(call("game_install", "g1").ok);
  ASSERT_TRUE(ended("done"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(chunk_requests(), 0u);
  EXPECT_EQ(pc.events("download").back()["total_bytes"], 0);
  EXPECT_EQ(pc.events("history").back()[0]["bytes"], 0);
  EXPECT_EQ(pc.events("history").back()[0]["version"], 2);
}

TEST_F(Jobs, ARepairFetchesOnlyTheDamagedFilesChunks) {
  auto g = game_of("g1");
  pc.install(g);
  publish(g);
  pc.c->needs_repair.with([](auto& s) { s.insert("g1"); });
  {
    std::ofstream out(pc.game_folder("g1") / "data/a.pak", std::ios::binary | std::ios::in);
    out.seekp(10);
    out.put('X');  // same size, same time class: only a real check finds it
  }
  ASSERT_TRUE(call("game_repair", "g1").ok);
  ASSERT_TRUE(ended("done"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(ending(), (std::vector<std::string>{"verify:repaired", "download:done", "games", "updates"}));
  // The install after the check counts afresh: no record shows more done than there is.
  for (const auto& d : pc.events("download"))
    EXPECT_LE(d["done_bytes"].get<std::uint64_t>(), d["total_bytes"].get<std::uint64_t>()) << json::compact(d);
  EXPECT_TRUE(pc.events("history").empty());
  EXPECT_FALSE(pc.c->needs_repair.copy().contains("g1"));
  EXPECT_EQ(read_file(pc.game_folder("g1") / "data/a.pak"), std::string(3000, 'a'));
  // Exactly the distinct chunks that carry a byte of a.pak.
  auto m = core::parse_manifest(g.manifest_bytes);
  const auto& file = m->files[1];
  ASSERT_EQ(file.path, "data/a.pak");
  std::set<std::string> needed;
  for (const auto& c : m->chunks)
    if (c.offset < file.offset + file.size && file.offset < c.offset + c.size) needed.insert(c.hash);
  std::set<std::string> fetched;
  for (const auto& q : store.requests()) fetched.insert(q.hash);
  EXPECT_EQ(fetched, needed);
  EXPECT_LT(needed.size(), g.chunks.size());
}

TEST_F(Jobs, ARepairOfAnIntactGameEndsCleanAndWritesTheVerifiedPair) {
  auto g = game_of("g1");
  pc.install(g);
  publish(g);
  { std::ofstream(pc.game_folder("g1") / "extra.txt") << "mine"; }
  { std::ofstream(meta("g1") / "signed.sig") << "torn"; }
  ASSERT_TRUE(call("game_repair", "g1").ok);
  ASSERT_TRUE(ended("cancelled"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(ending(), (std::vector<std::string>{"verify:clean", "download:cancelled", "games"}));
  EXPECT_EQ(pc.events("verify")[0]["extra"], json::Value::array({"extra.txt"}));
  EXPECT_EQ(pc.c->verify.copy().at("g1").state.stage, "clean");
  EXPECT_EQ(chunk_requests(), 0u);
  EXPECT_EQ(read_file(meta("g1") / "signed.sig"), g.signature) << "the torn pair is mended";
}

TEST_F(Jobs, APausedRepairResumesAsARepair) {
  auto g = game_of("g1");
  pc.install(g);
  publish(g);
  {
    std::ofstream out(pc.game_folder("g1") / "data/a.pak", std::ios::binary | std::ios::in);
    out.seekp(10);
    out.put('X');
  }
  pause_midway("game_repair");
  mark();
  ASSERT_TRUE(call("game_resume", "g1").ok);
  ASSERT_TRUE(ended("done"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(pc.events("verify").back()["stage"], "repaired");
  EXPECT_EQ(read_file(pc.game_folder("g1") / "data/a.pak"), std::string(3000, 'a'));
}

TEST_F(Jobs, AFailedStartKeepsThePausedEntry) {
  auto g = game_of("g1");
  publish(g);
  pause_midway("game_install");
  fake.script("GET", "/games/g1/manifest", fake::Answer::error(503, "busy", "Try later."));
  EXPECT_FALSE(call("game_resume", "g1").ok);
  auto left = pc.c->downloads.copy();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.at("g1").state.stage, "paused");
}

// The program is killed while chunks download (a child process running the install through the
// dispatch, as the program would), then started again: the new job keeps what the dead one had
// stored and fetches only the rest.
TEST_F(Jobs, AnInstallKilledHalfWayFinishesFromItsKeptChunks) {
  auto g = noisy_game("g1");
  publish(g);
  const auto m = core::parse_manifest(g.manifest_bytes);
  ASSERT_EQ(m->chunks.size(), g.chunks.size()) << "every chunk its own";
  // The last two chunks are never answered; the other download threads keep every chunk before
  // them, so the child stops with all but two kept.
  const std::set<std::string> held = {m->chunks.back().hash, m->chunks[m->chunks.size() - 2].hash};
  for (const auto& h : held) store.script(h, {fake::ChunkTry::delayed(std::chrono::minutes(10))});

  // The child is this PC's program: it finds the settings (the games folder) and the device key in
  // the data folder it inherits, the service through ULVO_API and its test CA through
  // ULVO_TEST_ROOTS.
  ASSERT_FALSE(write_atomic(pc.file("settings.json"), settings_file_text(pc.c->settings.copy())));
  const fs::path ca = pc.dir.path() / "ca.pem";
  ASSERT_FALSE(write_atomic(ca, fake::FakeService::ca_pem()));
  test::ChildProcess child({ULVO_INSTALL_CHILD, std::to_string(::getpid()), "g1"},
                           {{"ULVO_API", fake.base()}, {"ULVO_TEST_ROOTS", ca.string()}}, pc.dir.path() / "child.err");
  const bool midway = pc.app->drain_until([&] {
    if (!child.running()) return true;
    const bool asked = std::ranges::all_of(held, [&](const auto& h) { return store.tries(h) > 0; });
    return asked && kept_chunks(pc.game_folder("g1"), g).size() == m->chunks.size() - held.size();
  });
  ASSERT_TRUE(midway && child.running()) << child.stderr_text();
  const int status = child.kill_and_reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  std::set<std::string> unheld;
  for (const auto& c : m->chunks)
    if (!held.contains(c.hash)) unheld.insert(c.hash);
  ASSERT_EQ(kept_chunks(pc.game_folder("g1"), g), unheld);
  ASSERT_FALSE(fs::exists(meta("g1") / "installed.json"));

  // Started again: a new Core that knows nothing of the dead job.
  for (const auto& h : held) store.script(h, {});
  const std::size_t before = chunk_requests();
  ASSERT_TRUE(call("game_install", "g1").ok);
  ASSERT_TRUE(ended("done"));
  ASSERT_TRUE(settled());
  std::multiset<std::string> fetched;
  const auto q = store.requests();
  for (std::size_t i = before; i < q.size(); ++i) fetched.insert(q[i].hash);
  EXPECT_EQ(fetched, std::multiset<std::string>(held.begin(), held.end())) << "only the chunks never kept, once";
  for (const auto& f : g.setup.files)
    EXPECT_EQ(fake::sha256_hex(read_file(pc.game_folder("g1") / f.path)), fake::sha256_hex(f.bytes)) << f.path;
  EXPECT_FALSE(fs::exists(meta("g1") / "chunks"));
}

// The reporter on a manual clock, one report after another: the 100 ms gate within a phase, a
// phase change sent at once and counted from zero, a count that never goes back within a phase,
// and the remaining time only while fetching at more than a byte a second.
TEST(InstallProgressReports, GateZeroingAndRemainingTime) {
  using core::ProgressPhase;
  using std::chrono::milliseconds;
  auto app = std::make_shared<test::FakeApp>();
  auto clock = std::make_shared<ManualClock>();
  auto c = Core::create({.app = app, .clock = clock});
  DownloadJob job;
  job.state.id = "g1";
  c->downloads.with([&](auto& jobs) { jobs["g1"] = job; });
  InstallProgress progress(c, "g1", job.stop);

  struct Step {
    const char* what;
    milliseconds after;
    core::Progress report;
    double speed = 0.0;     // the downloader's average speed meanwhile
    std::uint64_t live = 0;  // bytes of chunks still arriving
    bool sent = true;
    const char* stage = "verifying";
    std::uint64_t done = 0, total = 0;
    std::optional<double> eta = std::nullopt;
    bool reset_first = false;
  };
  const Step steps[] = {
      {"the first report", milliseconds(0), {0, 0, 0, 0, ProgressPhase::Verifying}},
      {"a check's progress", milliseconds(150), {400, 1000, 1, 4, ProgressPhase::Verifying}, 0, 0, true, "verifying", 400, 1000},
      {"within 100 ms: kept, not sent", milliseconds(99), {1000, 1000, 4, 4, ProgressPhase::Verifying}, 0, 0, false, "verifying", 1000, 1000},
      {"a clock that went back is no time passed", milliseconds(-500), {1000, 1000, 4, 4, ProgressPhase::Verifying}, 0, 0, false, "verifying", 1000, 1000},
      {"a new phase at once, from zero", milliseconds(1), {0, 800, 0, 4, ProgressPhase::Fetching}, 0, 0, true, "fetching", 0, 800},
      {"fetching slowly: no remaining time", milliseconds(200), {200, 800, 1, 4, ProgressPhase::Fetching}, 1.0, 0, true, "fetching", 200, 800},
      {"live bytes count, the remaining time follows", milliseconds(100), {200, 800, 1, 4, ProgressPhase::Fetching}, 200.0, 100, true, "fetching", 300, 800, 2.5},
      {"a late smaller report never lowers the count", milliseconds(100), {100, 800, 0, 4, ProgressPhase::Fetching}, 200.0, 0, true, "fetching", 300, 800, 2.5},
      {"never above the total", milliseconds(100), {800, 800, 4, 4, ProgressPhase::Fetching}, 200.0, 500, true, "fetching", 800, 800, 0.0},
      {"installing: no speed, no remaining time", milliseconds(1), {800, 800, 4, 4, ProgressPhase::Installing}, 200.0, 0, true, "installing", 800, 800},
      {"done shows as installing, sent at once", milliseconds(1), {800, 800, 4, 4, ProgressPhase::Done}, 0, 0, true, "installing", 800, 800},
      // A repair's install after its check reports verifying again: a phase of its own.
      {"after a reset: at once, from zero", milliseconds(1), {0, 0, 0, 0, ProgressPhase::Verifying}, 0, 0, true, "verifying", 0, 0, std::nullopt, true},
  };
  std::size_t seen = 0;
  for (const Step& k : steps) {
    SCOPED_TRACE(k.what);
    clock->advance(k.after);
    if (k.reset_first) {
      c->downloads.with([&](auto& jobs) { jobs["g1"].state.done_bytes = 1000; });
      progress.reset();
    }
    c->downloads.with([&](auto& jobs) {
      jobs["g1"].avg_speed = k.speed;
      jobs["g1"].live = k.live;
    });
    progress.report(k.report);
    app->drain();
    const DownloadState st = c->downloads.copy().at("g1").state;
    EXPECT_EQ(st.stage, k.stage);
    EXPECT_EQ(st.done_bytes, k.done);
    EXPECT_EQ(st.total_bytes, k.total);
    EXPECT_EQ(st.eta_s, k.eta);
    EXPECT_EQ(st.speed, k.report.phase == ProgressPhase::Fetching ? k.speed : 0.0);
    const auto events = app->events();
    EXPECT_EQ(events.size(), seen + (k.sent ? 1 : 0));
    if (k.sent && events.size() > seen) {
      EXPECT_EQ(json::parse_free(events.back().payload).value_or(json::Value())["done_bytes"], k.done);
    }
    seen = events.size();
  }
}

TEST(DiscardPartialDownload, KeepsTheRecordOfAHalfCommittedVersion) {
  test::TempDir dir;
  const fs::path game = dir.path() / "g";
  struct Case {
    std::string name;
    std::vector<std::string> files;  // inside .ulvo
    KeepChunks keep;
    bool meta_stays, kept_stays;  // kept: what was fetched, the chunks and the stage
  };
  const std::vector<Case> cases = {
      {"nothing recorded", {"chunks/c1", "stage/f", "hashes.json"}, KeepChunks::No, false, false},
      {"installed", {"chunks/c1", "installed.json"}, KeepChunks::No, true, false},
      {"only the previous record", {"chunks/c1", "installed.prev.json"}, KeepChunks::No, true, false},
      {"fetch failed", {"chunks/c1", "stage/f"}, KeepChunks::Yes, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(game);
    for (const auto& f : k.files) {
      fs::create_directories((game / ".ulvo" / f).parent_path());
      std::ofstream(game / ".ulvo" / f) << "x";
    }
    discard_partial_download(game, k.keep);
    EXPECT_EQ(fs::exists(game / ".ulvo"), k.meta_stays);
    EXPECT_EQ(fs::exists(game / ".ulvo" / "chunks" / "c1"), k.kept_stays);
    EXPECT_EQ(fs::exists(game / ".ulvo" / "stage" / "f"), k.kept_stays);
    EXPECT_EQ(fs::exists(game), k.meta_stays);
  }
}

}  // namespace

namespace {

// Two starts of one game at once: the claim taken before the first wait lets exactly one through,
// and a check of the game cannot start between its steps either.
TEST_F(Jobs, TwoStartsAtOnceStartOneJob) {
  auto g = game_of("g1");
  publish(g);
  fake::Answer slow = fake::Answer::text(200, g.manifest_bytes, "application/json");
  slow.headers.push_back({"x-ulvo-signature", g.signature_b64});
  slow.delay = std::chrono::milliseconds(300);
  fake.script("GET", "/games/g1/manifest", slow, 2);
  std::vector<std::shared_ptr<test::ReplyLog>> logs;
  for (auto name : {"game_install", "game_repair"}) {
    auto [reply, log] = test::make_reply();
    dispatch_command(pc.c, name, R"({"id":"g1"})", std::move(reply));
    logs.push_back(log);
  }
  ASSERT_TRUE(pc.app->drain_until([&] { return logs[0]->count() > 0 && logs[1]->count() > 0; }));
  int started = 0;
  for (const auto& log : logs) {
    if (log->first().resolved) {
      ++started;
    } else {
      EXPECT_NE(log->first().json.find("This game is already downloading."), std::string::npos) << log->first().json;
    }
  }
  EXPECT_EQ(started, 1);
  ASSERT_TRUE(ended("done"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(fake.requests("GET", "/games/g1/manifest").size(), 1u) << "the refused start sent nothing";
}

}  // namespace
