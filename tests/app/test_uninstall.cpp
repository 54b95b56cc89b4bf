// Uninstalling through the dispatch against real game folders: both install records, letter case,
// read-only files, files of the user's own, links, and the refusals; and the id rule that every
// game command shares.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "game_folder_pc.hpp"
#include "games/claim.hpp"
#include "ulvo/core/folder_lock.hpp"

using namespace ulvo;
namespace fs = std::filesystem;
using test::write_text;

namespace {

bool there(const fs::path& p) { return fs::symlink_status(p).type() != fs::file_type::not_found; }

class Uninstall : public test::GameFolders {
 protected:
  test::Answer uninstall(const std::string& id) { return call("game_uninstall", id); }
};

TEST_F(Uninstall, BothRecordsAreDeletedOnceAndTheUsersFilesStay) {
  install_listed({test::small_game("g1", 2)});
  const auto d = folder("g1");
  // The record of an update that did not finish names an old file, and one of this version's in
  // other letter case: that path is handled once, as installed.json writes it.
  const auto previous = fake::make_signed_game(
      {.game = "g1", .name = "Game g1", .version = 1, .files = {{"DATA/B.PAK", "B"}, {"old/legacy.dat", "L"}}});
  write_text(d / ".ulvo/installed.prev.json", previous.manifest_bytes);
  write_text(d / "DATA/B.PAK", "B");
  write_text(d / "old/legacy.dat", "L");
  ::chmod((d / "data/a.pak").c_str(), 0444);
  write_text(d / "data/notes.txt", "mine");
  write_text(d / "saves/slot1.sav", "mine");

  auto a = uninstall("g1");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  for (const char* gone : {"bin", "data/a.pak", "data/b.pak", "old", ".ulvo"}) EXPECT_FALSE(there(d / gone)) << gone;
  for (const char* kept : {"data/notes.txt", "saves/slot1.sav", "DATA/B.PAK"}) EXPECT_TRUE(there(d / kept)) << kept;
  EXPECT_EQ(event_names().back(), "games");
  EXPECT_TRUE(last_rows()["g1"]["installed_version"].is_null());

  // Once the user's files are gone too, the next uninstall takes the empty folder with it.
  fs::remove_all(d / "data");
  fs::remove_all(d / "saves");
  fs::remove_all(d / "DATA");
  ASSERT_TRUE(uninstall("g1").ok);
  EXPECT_FALSE(there(d));
}

TEST_F(Uninstall, NothingIsDeletedThroughALink) {
  install_listed({test::small_game("g1")});
  const auto d = folder("g1");
  const auto outside = pc.dir.path() / "outside";
  // data is a link to a folder elsewhere holding files of the same names, and bin/game.exe a
  // link to a file elsewhere.
  fs::create_directories(outside);
  fs::rename(d / "data", outside / "data");
  fs::create_directory_symlink(outside / "data", d / "data");
  write_text(outside / "program", "theirs");
  fs::remove(d / "bin/game.exe");
  fs::create_symlink(outside / "program", d / "bin/game.exe");

  ASSERT_TRUE(uninstall("g1").ok);
  for (const char* kept : {"data/a.pak", "data/b.pak"}) EXPECT_TRUE(there(outside / kept)) << kept;
  EXPECT_EQ(test::read_file(outside / "program"), "theirs");
  EXPECT_TRUE(fs::is_symlink(d / "data")) << "the linked folder is left as it stands";
  EXPECT_TRUE(fs::is_symlink(d / "bin/game.exe"));
  EXPECT_FALSE(there(d / ".ulvo"));
}

TEST_F(Uninstall, AFolderWhereAFileWasStaysWithEverythingInIt) {
  install_listed({test::small_game("g1")});
  const auto d = folder("g1");
  fs::remove(d / "data/a.pak");
  write_text(d / "data/a.pak/inside", "x");
  ASSERT_TRUE(uninstall("g1").ok);
  EXPECT_TRUE(there(d / "data/a.pak/inside"));
  EXPECT_FALSE(there(d / "data/b.pak"));
  EXPECT_FALSE(there(d / "bin"));
}

TEST_F(Uninstall, AGameWithoutAFolderUninstallsAndTheListIsSent) {
  auto a = uninstall("ghost");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(event_names(), std::vector<std::string>{"games"});
}

TEST_F(Uninstall, RefusalsLeaveTheGameAsItWas) {
  install_listed({test::small_game("g1")});
  const auto d = folder("g1");
  const auto events = pc.app->events().size();
  auto refused = [&](const char* message) {
    auto a = uninstall("g1");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, json::Value({{"code", "error"}, {"message", message}}));
    EXPECT_TRUE(there(d / "bin/game.exe"));
    EXPECT_TRUE(there(d / ".ulvo/installed.json"));
  };
  pc.c->running.with([](auto& ids) { ids.insert("g1"); });
  refused("Close the game first.");
  pc.c->running.with([](auto& ids) { ids.clear(); });
  pc.c->downloads.with([](auto& jobs) { jobs["g1"].state.stage = "paused"; });
  refused("Cancel the download first.");
  pc.c->downloads.with([](auto& jobs) { jobs.clear(); });
  // Whatever holds the game is named: a job just starting or ending, a check whose records are
  // still being read, another uninstall, a start of the game's program.
  const std::pair<ClaimHolder, const char*> holders[] = {
      {ClaimHolder::Download, "Cancel the download first."},
      {ClaimHolder::Check, "ULVO is still checking this game's files."},
      {ClaimHolder::Uninstall, "ULVO is already uninstalling this game."},
  };
  for (const auto& [holder, message] : holders) {
    auto held = claim_game(pc.c, "g1", holder);
    ASSERT_TRUE(held);
    refused(message);
  }
  {
    auto starting = start_play(pc.c, "g1");
    ASSERT_TRUE(starting);
    refused("Close the game first.");
  }
  EXPECT_EQ(pc.app->events().size(), events);

  // A check that is still running: its outcome would mark a game that is gone.
  auto held = core::lock_game_folder(d);  // keeps the check waiting
  ASSERT_TRUE(held && held->held());
  ASSERT_TRUE(call("game_verify", "g1").ok);
  refused("ULVO is still checking this game's files.");
  ASSERT_TRUE(call("game_verify_cancel", "g1").ok);
  ASSERT_TRUE(pc.app->drain_until([&] {
    const auto seen = pc.events("verify");
    return pc.c->verify.copy().empty() && !seen.empty() && seen.back()["stage"] == "cancelled";
  }));
  held->release();
  ASSERT_TRUE(uninstall("g1").ok);
  EXPECT_FALSE(there(d));
}

// The records of a game of many files take a while to read, and its files to delete: that work
// runs on the blocking pool. Held there mid-way, the window thread (this one) still answers a
// command at once, and the held command answers only once let go.
TEST_F(Uninstall, TheWindowThreadAnswersWhileAGamesFilesAreWorkedOn) {
  install_listed({test::small_game("g1")});
  std::atomic<bool> arrived{false}, go{false};
  step = [&](std::string_view, std::string_view at) {
    if (at != "verify" && at != "uninstall") return;
    arrived = true;
    // A wait that gave up would leave the command to answer: on the window thread, that fails below.
    (void)test::wait_until([&] { return go.load(); }, std::chrono::seconds(10));
    go = false;
  };
  for (const char* command : {"game_verify", "game_uninstall"}) {
    SCOPED_TRACE(command);
    arrived = false;
    auto [reply, log] = test::make_reply();
    dispatch_command(pc.c, command, R"({"id":"g1"})", std::move(reply));
    ASSERT_TRUE(test::wait_until([&] { return arrived.load(); }));
    EXPECT_TRUE(pc.call("downloads_state").ok);
    EXPECT_EQ(log->count(), 0u) << "answered before its file work was let go";
    go = true;
    ASSERT_TRUE(pc.app->drain_until([&] { return log->count() > 0; }));
    EXPECT_TRUE(log->first().resolved) << log->first().json;
    // The check ends before the uninstall may start.
    ASSERT_TRUE(pc.app->drain_until([&] { return pc.c->claims.copy().empty(); }));
  }
  EXPECT_FALSE(there(folder("g1")));
  EXPECT_EQ(last_rows()["g1"]["installed_version"], nullptr);
}

TEST_F(Uninstall, EveryGameCommandRefusesAMalformedId) {
  const std::string ids[] = {"", std::string(33, 'a'), "Game1", "g.1", "g/1", "..", "g 1"};
  for (const char* command : {"game_verify", "game_play", "game_show_folder", "game_uninstall"}) {
    for (const auto& id : ids) {
      SCOPED_TRACE(std::string(command) + " " + id);
      auto a = call(command, id);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, json::Value({{"code", "error"}, {"message", "Unknown game."}}));
    }
  }
  EXPECT_TRUE(call("game_verify", std::string(32, 'a')).value["message"] == "The game is not installed.");
  EXPECT_TRUE(pc.app->events().empty());
  EXPECT_TRUE(pc.c->verify.copy().empty());
  EXPECT_TRUE(pc.c->claims.copy().empty());
}

}  // namespace
