// One store writer per game folder: the lock itself, and installs and verifies that meet on one
// folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "store_fixture.hpp"
#include "ulvo/core/folder_lock.hpp"

namespace ulvo::core::test {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

class FolderLockTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "game"; }
  ulvo::test::TempDir tmp_;
};

TEST_F(FolderLockTest, OneHolderAtATime) {
  // No .ulvo, none to be made: nothing to hold, and nothing is created.
  auto none = lock_game_folder(dir(), {.wait = false});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->held());
  EXPECT_FALSE(fs::exists(dir()));

  auto first = lock_game_folder(dir(), {.wait = false, .create_meta = true});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->held());
  auto second = lock_game_folder(dir(), {.wait = false});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, FsErrc::in_use);
  EXPECT_EQ(second.error().display(), "io: the game folder is in use by another install, update, check or removal");

  // A waiter is let in once the holder releases, and the lock file goes with the last holder.
  auto waiter = std::async(std::launch::async, [&] { return lock_game_folder(dir(), {.wait = true}); });
  first->release();
  auto got = waiter.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->held());
  got->release();
  EXPECT_TRUE(fs::is_empty(dir() / ".ulvo"));

  // A holder that removes the whole .ulvo (an uninstall) while a writer waits: the removal never
  // meets anything the waiter made, and the waiter then holds a fresh .ulvo alone.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto remover = lock_game_folder(dir(), {.wait = false, .create_meta = true});
    ASSERT_TRUE(remover && remover->held());
    put_file(dir() / ".ulvo/installed.json", "{}");
    CancelFlag cancel{false};
    auto installer = std::async(std::launch::async, [&] {
      return lock_game_folder(dir(), {.wait = true, .create_meta = true, .cancel = &cancel});
    });
    std::error_code ec;
    fs::remove_all(dir() / ".ulvo", ec);
    EXPECT_FALSE(ec) << ec.message();
    remover->release();
    auto fresh = installer.get();
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_TRUE(fresh->held());
    EXPECT_FALSE(lock_game_folder(dir(), {.wait = false}));
    EXPECT_TRUE(fs::is_empty(dir() / ".ulvo"));
  }
}

TEST_F(FolderLockTest, AWaitingInstallStopsOnCancelWithoutTouchingTheFolder) {
  const Game g = make_game({{"game.exe", "program"}});
  auto held = lock_game_folder(dir(), {.wait = false, .create_meta = true});
  ASSERT_TRUE(held && held->held());
  put_file(dir() / ".ulvo/stage/left.txt", "another writer's work");
  const auto before = snapshot(dir());

  MapFetcher fetcher(g);
  ProgressLog log;
  CancelFlag cancel{false};
  auto install = std::async(std::launch::async, [&] { return install_manifest(dir(), g.m, fetcher, log, cancel); });
  // Whether or not it has reached the lock yet, it may not start while the lock is held.
  cancel.store(true);
  auto result = install.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, StoreErrorKind::Cancelled);
  EXPECT_TRUE(log.all().empty());
  EXPECT_EQ(snapshot(dir()), before);
}

// Two writers at once on one folder, in many rounds: without the lock they delete each other's
// stage and chunks and overwrite each other's hash cache.
TEST_F(FolderLockTest, WritersOnOneFolderTakeTurns) {
  std::vector<GameFile> v1_files = {{"game.exe", std::string(3000, 'a')}}, v2_files = {{"game.exe", std::string(3000, 'b')}};
  for (int i = 0; i < 24; ++i) {
    v1_files.push_back({"data/f" + std::to_string(i), std::string(2000 + i, static_cast<char>('c' + i % 20))});
    v2_files.push_back({"data/f" + std::to_string(i), std::string(2000 + i, static_cast<char>(i % 3 ? 'c' + i % 20 : 'x'))});
  }
  const Game v1 = make_game(v1_files, 1024, 1), v2 = make_game(v2_files, 1024, 2);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir());
    MapFetcher f1(v1);
    ASSERT_TRUE(install(dir(), v1, f1));

    // Two updates at once.
    MapFetcher a(v2), b(v2);
    auto first = std::async(std::launch::async, [&] { return install(dir(), v2, a); });
    auto second = std::async(std::launch::async, [&] { return install(dir(), v2, b); });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(game_files(dir()), expected_files(v2_files));
    EXPECT_TRUE(quick_check(dir(), v2.m));
    EXPECT_THAT(meta_entries(dir()), ElementsAre("hashes.json", "installed.json"));

    // An update with a verify beside it.
    MapFetcher back(v1);
    ASSERT_TRUE(install(dir(), v1, back));
    MapFetcher c(v2);
    ProgressLog log;
    CancelFlag cancel{false};
    auto update = std::async(std::launch::async, [&] { return install(dir(), v2, c); });
    auto check = std::async(std::launch::async, [&] { return verify_install(dir(), v2.m, log, cancel); });
    EXPECT_TRUE(update.get());
    EXPECT_TRUE(check.get());
    EXPECT_TRUE(quick_check(dir(), v2.m));
    EXPECT_THAT(meta_entries(dir()), ElementsAre("hashes.json", "installed.json"));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace ulvo::core::test
