// Playing a game and showing its folder, through the dispatch against real game folders: the
// fake games are shell scripts that write down how they were started and run until told to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include "game_folder_pc.hpp"
#include "games/lists.hpp"
#include "games/play.hpp"

using namespace ulvo;
namespace fs = std::filesystem;
using test::write_text;

namespace {

class Play : public test::GameFolders {
 protected:
  // A game whose program reports its arguments and folder, counts its starts and runs until its
  // stop file appears (a minute at most, so that a failed test leaves no game running).
  fake::SignedGame script_game(const std::string& id, std::vector<std::string> args = {}) {
    const std::string base = (pc.dir.path() / id).string();
    auto g = test::small_game(id, 1, std::move(args));
    g.setup.files[0].bytes = "#!/bin/sh\n"
                             "echo start >> '" + base + ".starts'\n"
                             "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
                             "  printf 'cwd=%s\\n' \"$(pwd -P)\"; } > '" + base + ".tmp'\n"
                             "mv '" + base + ".tmp' '" + base + ".report'\n"
                             "i=0; while [ ! -e '" + base + ".stop' ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i + 1)); done\n";
    return fake::make_signed_game(g.setup);
  }
  fs::path side_file(const std::string& id, const char* ext) const { return pc.dir.path() / (id + ext); }
  std::size_t starts(const std::string& id) const {
    if (!fs::exists(side_file(id, ".starts"))) return 0;
    const auto text = test::read_file(side_file(id, ".starts"));
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // The game's report once it has started.
  std::string report(const std::string& id) {
    EXPECT_TRUE(pc.app->drain_until([&] { return fs::exists(side_file(id, ".report")); })) << id << " never started";
    return test::read_file(side_file(id, ".report"));
  }
  // Ends the game and waits for the library to show it stopped.
  void stop(const std::string& id) {
    write_text(side_file(id, ".stop"), "");
    EXPECT_TRUE(pc.app->drain_until([&] { return !pc.c->running.copy().contains(id) && !last_rows()[id]["playing"].get<bool>(); }));
    fs::remove(side_file(id, ".stop"));
    fs::remove(side_file(id, ".report"));
  }
  std::set<std::string> running() const { return pc.c->running.copy(); }

  // A test that failed half way still ends its games, so that none outlives it.
  void TearDown() override {
    for (const auto& id : running()) write_text(side_file(id, ".stop"), "");
  }
};

TEST_F(Play, TheGameGetsItsArgumentsExactlyInItsFolderAndIsWatched) {
  install_listed({script_game("g1", {"--level 2", "plain"})});
  const auto before = load_played();
  auto a = call("game_play", "g1");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(report("g1"), "[--level 2]\n[plain]\ncwd=" + fs::canonical(folder("g1")).string() + "\n");
  EXPECT_EQ(running(), std::set<std::string>{"g1"});
  EXPECT_EQ(last_rows()["g1"]["playing"], true);
  EXPECT_TRUE(load_played().contains("g1"));
  EXPECT_FALSE(before.contains("g1"));

  // A second start of the running game is refused and starts nothing.
  EXPECT_EQ(call("game_play", "g1").value,
            json::Value({{"code", "error"}, {"message", "The game is already running."}}));
  EXPECT_EQ(starts("g1"), 1u);

  // Its end reaches the library; then it starts again.
  stop("g1");
  EXPECT_TRUE(running().empty());
  ASSERT_TRUE(call("game_play", "g1").ok);
  report("g1");
  EXPECT_EQ(starts("g1"), 2u);
  stop("g1");
}

TEST_F(Play, TwoGamesRunAtOnceWhateverTheirDownloadsChecksAndMarks) {
  install_listed({script_game("g1"), script_game("g2")});
  // Play looks at neither downloads nor checks, and a game that passes its quick look keeps a
  // mark it had: only a check or a repair clears one.
  pc.c->downloads.with([](auto& jobs) { jobs["g1"].state.id = "g1"; });
  pc.c->verify.with([](auto& jobs) { jobs["g2"].state.id = "g2"; });
  pc.c->needs_repair.with([](auto& marks) { marks.insert("g2"); });
  ASSERT_TRUE(call("game_play", "g1").ok);
  ASSERT_TRUE(call("game_play", "g2").ok);
  report("g1");
  report("g2");
  EXPECT_EQ(running(), (std::set<std::string>{"g1", "g2"}));
  EXPECT_TRUE(pc.c->needs_repair.copy().contains("g2"));
  stop("g1");
  EXPECT_EQ(running(), std::set<std::string>{"g2"});
  stop("g2");
}

TEST_F(Play, RefusedStartsStartNothing) {
  const auto outside = pc.dir.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* id;
    std::function<void(const fs::path& game, const fs::path& outside)> change;
    json::Value error;
    bool marks;
  };
  const json::Value outside_error = {{"code", "error"},
                                     {"message", "The game's program is outside its folder. ULVO will not start it."}};
  const Case cases[] = {
      {"linked", [](const fs::path& d, const fs::path& o) {
         fs::copy_file(d / "bin/game.exe", o / "game.exe", fs::copy_options::overwrite_existing);
         fs::remove(d / "bin/game.exe");
         fs::create_symlink(o / "game.exe", d / "bin/game.exe");
       }, outside_error, false},
      {"linkedfolder", [](const fs::path& d, const fs::path& o) {
         fs::copy_file(d / "bin/game.exe", o / "game.exe", fs::copy_options::overwrite_existing);
         fs::remove_all(d / "bin");
         fs::create_directory_symlink(o, d / "bin");
       }, outside_error, false},
      {"deleted", [](const fs::path& d, const fs::path&) { fs::remove(d / "bin/game.exe"); },
       {{"code", "error"}, {"message", "The game's program is missing. Try updating it."}}, false},
      {"changed", [](const fs::path& d, const fs::path&) {
         auto bytes = test::read_file(d / "bin/game.exe");
         bytes.back() ^= 1;  // same size, one byte changed
         write_text(d / "bin/game.exe", bytes);
       },
       {{"code", "needs_repair"}, {"message", "Some game files are missing or changed. Repair the game, then play."}},
       true},
  };
  std::vector<fake::SignedGame> games;
  for (const auto& c : cases) games.push_back(script_game(c.id));
  install_listed(games);
  const auto played = test::read_file(pc.file("played.json"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    c.change(folder(c.id), outside);
    const auto events = pc.app->events().size();
    auto a = call("game_play", c.id);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
    EXPECT_EQ(pc.c->needs_repair.copy().contains(c.id), c.marks);
    if (c.marks) {
      // The refusal shows the mark at once.
      EXPECT_EQ(event_names().back(), "games");
      EXPECT_EQ(last_rows()[c.id]["needs_repair"], true);
    } else {
      EXPECT_EQ(pc.app->events().size(), events);
    }
  }
  EXPECT_EQ(call("game_play", "absent").value, json::Value({{"code", "error"}, {"message", "The game is not installed."}}));
  EXPECT_TRUE(running().empty());
  EXPECT_EQ(test::read_file(pc.file("played.json")), played);
  for (const auto& c : cases) EXPECT_EQ(starts(c.id), 0u) << c.id;
}

// A program reached through a link (to a file or a folder) that stays inside the game folder
// starts, and neither the start nor a refresh marks the game: only where the store writes does
// a link count against the files.
TEST_F(Play, AProgramReachedThroughALinkInsideItsFolderStarts) {
  struct Case {
    const char* id;
    std::function<void(const fs::path& game)> link;
  };
  const Case cases[] = {
      {"linkedfile", [](const fs::path& d) {
         fs::create_directories(d / "real");
         fs::rename(d / "bin/game.exe", d / "real/game.exe");  // the same bytes, size and time
         fs::create_symlink("../real/game.exe", d / "bin/game.exe");
       }},
      {"linkedfolder", [](const fs::path& d) {
         fs::rename(d / "bin", d / "real");
         fs::create_directory_symlink("real", d / "bin");
       }},
  };
  std::vector<fake::SignedGame> games;
  for (const auto& c : cases) games.push_back(script_game(c.id));
  install_listed(games);
  for (const auto& c : cases) c.link(folder(c.id));
  ASSERT_TRUE(pc.call("games_refresh").ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto a = call("game_play", c.id);
    ASSERT_TRUE(a.ok) << a.text;
    report(c.id);
    EXPECT_FALSE(pc.c->needs_repair.copy().contains(c.id));
    EXPECT_EQ(last_rows()[c.id]["needs_repair"], false);
    stop(c.id);
  }
}

// The checks and the start are one open file: a link swapped in for the program after the checks
// is neither made executable nor run; the program that was checked runs.
TEST_F(Play, ALinkSwappedInAfterTheChecksIsNeverFollowed) {
  install_listed({script_game("g1")});
  const auto d = folder("g1");
  const auto other = pc.dir.path() / "other.sh";
  const auto marker = pc.dir.path() / "other.ran";
  write_text(other, "#!/bin/sh\necho ran > '" + marker.string() + "'\n");
  fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write);
  step = [&](std::string_view, std::string_view at) {
    if (at != "play") return;
    fs::remove(d / "bin/game.exe");
    fs::create_symlink(other, d / "bin/game.exe");
  };
  ASSERT_TRUE(call("game_play", "g1").ok);
  report("g1");
  EXPECT_EQ(starts("g1"), 1u);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(fs::status(other).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  stop("g1");
}

TEST(PathInside, WholeComponentsOnly) {
  EXPECT_TRUE(path_is_inside("/g/abc", "/g/abc/bin/x"));
  EXPECT_TRUE(path_is_inside("/g/abc", "/g/abc"));
  EXPECT_FALSE(path_is_inside("/g/abc", "/g/abcd/x"));
  EXPECT_FALSE(path_is_inside("/g/abc", "/g"));
  EXPECT_FALSE(path_is_inside("/g/abc", "/h/abc/x"));
}

// ---- show folder ----

class RecordingOpener final : public platform::UrlOpener {
 public:
  bool open(const std::string& target) override {
    std::lock_guard l(m);
    opened.push_back(target);
    return answer;
  }
  std::vector<std::string> seen() {
    std::lock_guard l(m);
    return opened;
  }
  std::mutex m;
  std::vector<std::string> opened;
  bool answer = true;
};

TEST(ShowFolder, OpensAnyGameFolderAndIgnoresTheOpenersFailure) {
  test::DataFolderGuard data_folder;
  fake::FakeService fake;
  auto opener = std::make_shared<RecordingOpener>();
  opener->answer = false;  // a handler that fails changes nothing
  test::Pc pc(fake, test::quick_timings(), opener);
  const auto games = pc.dir.path() / "games";
  pc.c->settings.with([&](Settings& s) { s.games_dir = games.string(); });
  fs::create_directories(games / "bare");  // no installed.json: still opens
  write_text(games / "afile", "not a folder");
  fs::create_directories(pc.dir.path() / "elsewhere");
  fs::create_directory_symlink(pc.dir.path() / "elsewhere", games / "linked");

  for (const char* id : {"bare", "linked"}) {
    auto a = pc.call("game_show_folder", {{"id", id}});
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
  }
  ASSERT_TRUE(pc.app->drain_until([&] { return opener->seen().size() == 2; }));
  EXPECT_EQ(opener->seen(), (std::vector<std::string>{(games / "bare").string(), (games / "linked").string()}));

  for (const char* id : {"afile", "missing"}) {
    EXPECT_EQ(pc.call("game_show_folder", {{"id", id}}).value,
              json::Value({{"code", "error"}, {"message", "The game is not installed."}}));
  }
  EXPECT_TRUE(pc.app->events().empty());
  EXPECT_EQ(opener->seen().size(), 2u);
}

}  // namespace
