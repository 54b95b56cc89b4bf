// Staging and commit: updates that change and drop files, links planted in and around the game
// folder, and recovery from a commit that stopped half way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "ulvo/core/install.hpp"

namespace ulvo::core::test {
namespace {

using ::testing::ElementsAre;

class CommitTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "game"; }
  fs::path outside() const { return tmp_.path() / "outside"; }

  void install_ok(const Game& g) {
    MapFetcher f(g);
    ASSERT_TRUE(install(dir(), g, f)) << error_text(install(dir(), g, f));
  }

  // A folder beside the game folder that no install may touch.
  void make_outside() {
    put_file(outside() / "a.txt", "not yours");
    put_file(outside() / "deep/b.txt", "not yours either");
    fs::create_directories(outside() / "empty");
  }

  ulvo::test::TempDir tmp_;
};

TEST_F(CommitTest, UpdateReplacesChangedFilesAndRemovesDroppedOnes) {
  const std::vector<GameFile> v1 = {
      {"game.exe", "program v1"},   {"keep.txt", "unchanged"},        {"top.txt", "dropped at the top"},
      {"deep/er/gone.txt", "gone"}, {"deep/er/gone2.txt", "gone too"}, {"Data/A.bin", "old case"},
      {"links/l.txt", "becomes a link"},
  };
  const std::vector<GameFile> v2 = {{"game.exe", "program v2"}, {"keep.txt", "unchanged"}, {"data/a.bin", "new case"}};
  install_ok(make_game(v1, 16, 1));
  const ino_t keep_inode = inode_of(dir() / "keep.txt");
  const HashCacheEntry keep_entry = load_hash_cache(dir()).files.at("keep.txt");
  // A dropped file that is a link by now is left alone, and so is what it points at.
  make_outside();
  fs::remove(dir() / "links/l.txt");
  fs::create_symlink(outside() / "a.txt", dir() / "links/l.txt");

  const Game g2 = make_game(v2, 16, 2);
  MapFetcher f(g2);
  ASSERT_TRUE(install(dir(), g2, f));

  std::map<std::string, std::string> want = expected_files(v2);
  want["Data"] = "dir";
  want["Data/A.bin"] = "file: old case";  // the new version names it, in another letter case
  want["links"] = "dir";
  want["links/l.txt"] = "link -> " + (outside() / "a.txt").string();
  EXPECT_EQ(game_files(dir()), want);
  EXPECT_EQ(read_all(outside() / "a.txt"), "not yours");
  EXPECT_EQ(inode_of(dir() / "keep.txt"), keep_inode);
  EXPECT_EQ(load_hash_cache(dir()).files.at("keep.txt"), keep_entry);
  EXPECT_EQ(load_hash_cache(dir()).files.size(), v2.size());
  EXPECT_EQ(read_installed(dir()), g2.m);
  EXPECT_THAT(meta_entries(dir()), ElementsAre("hashes.json", "installed.json"));
  // Only the changed bytes were fetched.
  std::vector<std::string> want_asked = g2.chunks_of("game.exe");
  for (const auto& h : g2.chunks_of("data/a.bin")) want_asked.push_back(h);
  auto asked = f.asked();
  std::sort(asked.begin(), asked.end());
  std::sort(want_asked.begin(), want_asked.end());
  want_asked.erase(std::unique(want_asked.begin(), want_asked.end()), want_asked.end());
  EXPECT_EQ(asked, want_asked);
}

TEST_F(CommitTest, FirstInstallDeletesNothing) {
  put_file(dir() / "saves/slot1.sav", "player data");
  const std::vector<GameFile> files = {{"game.exe", "program"}};
  install_ok(make_game(files));
  auto want = expected_files(files);
  want["saves"] = "dir";
  want["saves/slot1.sav"] = "file: player data";
  EXPECT_EQ(game_files(dir()), want);
}

// Links, folders and files planted where the commit must write: each is refused with its error
// before anything is moved for that file, and nothing outside the game folder changes.
TEST_F(CommitTest, RefusesToWriteThroughLinksOrOverFolders) {
  const std::vector<GameFile> files = {{"game.exe", "program"}, {"data/a.bin", "bytes of a"}};
  const Game g = make_game(files);
  struct Case {
    const char* name;
    std::function<void()> plant;
    StoreError want;
  };
  const Case cases[] = {
      {"parent is a link to a folder outside", [&] { fs::create_symlink(outside(), dir() / "data"); },
       StoreError::unsafe_path((dir() / "data").string() + ": link inside install folder")},
      {"parent is a dangling link", [&] { fs::create_symlink(tmp_.path() / "nowhere", dir() / "data"); },
       StoreError::unsafe_path((dir() / "data").string() + ": link inside install folder")},
      {"parent is a file", [&] { put_file(dir() / "data", "a file"); },
       StoreError::io((dir() / "data").string() + " is not a folder")},
      {"target is a folder", [&] { fs::create_directories(dir() / "data/a.bin/inner"); },
       StoreError::unsafe_path((dir() / "data/a.bin").string() + ": not a plain file")},
      {"target is a link to a file outside",
       [&] {
         fs::create_directories(dir() / "data");
         fs::create_symlink(outside() / "a.txt", dir() / "data/a.bin");
       },
       StoreError::unsafe_path((dir() / "data/a.bin").string() + ": not a plain file")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::remove_all(outside());
    make_outside();
    fs::create_directories(dir());
    c.plant();
    const auto outside_before = snapshot(outside());
    MapFetcher f(g);
    auto result = install(dir(), g, f);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.want);
    EXPECT_EQ(snapshot(outside()), outside_before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "data/a.bin")) &&
                 fs::is_regular_file(fs::symlink_status(dir() / "data/a.bin")));
  }
}

TEST_F(CommitTest, DroppedFilesBehindALinkedFolderStayWhereTheyAre) {
  install_ok(make_game({{"game.exe", "v1"}, {"sub/a.txt", "a"}, {"sub/deep/b.txt", "b"}, {"sub/empty/c.txt", "c"}},
                       16, 1));
  // The folder now leads outside, where files and folders of the same names live; outside/empty
  // is empty, so only a pruning that follows the link could remove it.
  make_outside();
  fs::remove_all(dir() / "sub");
  fs::create_symlink(outside(), dir() / "sub");
  const auto outside_before = snapshot(outside());

  install_ok(make_game({{"game.exe", "v2"}}, 16, 2));
  EXPECT_EQ(snapshot(outside()), outside_before);
  EXPECT_TRUE(fs::is_symlink(dir() / "sub"));
}

// A link in place of a work folder of .ulvo, dangling or not, is removed itself and a folder
// made in its place; the link's target is never written to or emptied.
TEST_F(CommitTest, LinkedWorkFoldersAreReplacedNotFollowed) {
  const std::vector<GameFile> files = {{"game.exe", "program"}, {"data/a.bin", "bytes of a"}};
  const Game g = make_game(files);
  const std::string chunk = g.m.chunks[0].hash;
  const char* work[] = {".ulvo/stage", ".ulvo/chunks", ".ulvo"};
  for (const char* name : work) {
    for (bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(name) + (dangling ? " dangling" : " to a folder"));
      fs::remove_all(dir());
      fs::remove_all(outside());
      make_outside();
      put_file(outside() / chunk, "a chunk file lookalike");
      fs::create_directories((dir() / name).parent_path());
      fs::create_symlink(dangling ? tmp_.path() / "nowhere" : outside(), dir() / name);
      const auto outside_before = snapshot(outside());

      install_ok(g);
      EXPECT_EQ(snapshot(outside()), outside_before);
      EXPECT_EQ(game_files(dir()), expected_files(files));
      EXPECT_THAT(meta_entries(dir()), ElementsAre("hashes.json", "installed.json"));
      EXPECT_FALSE(fs::exists(tmp_.path() / "nowhere"));
    }
  }
}

TEST_F(CommitTest, StagedFileWithAnotherDigestStopsBeforeTheCommit) {
  const Game v1 = make_game({{"game.exe", "program v1"}}, 16, 1);
  install_ok(v1);
  Game v2 = make_game({{"game.exe", "program v2"}, {"data/a.bin", "the chunks are right, the digest is not"}}, 16, 2);
  v2.m.files[1].sha256 = sha256_hex("something else");
  MapFetcher f(v2);
  EXPECT_EQ(install(dir(), v2, f).error(), StoreError::hash_mismatch("data/a.bin"));
  EXPECT_EQ(game_files(dir()), expected_files({{"game.exe", "program v1"}}));
  EXPECT_EQ(read_installed(dir()), v1.m);
  for (const Chunk& c : v2.m.chunks) EXPECT_TRUE(fs::exists(dir() / ".ulvo/chunks" / c.hash)) << c.hash;
}

TEST_F(CommitTest, NextInstallFinishesACommitThatStoppedHalfWay) {
  const Game v1 = make_game({{"game.exe", "program v1"}, {"gone.txt", "dropped by v2"}}, 16, 1);
  const std::vector<GameFile> files2 = {{"game.exe", "program v2"}, {"a.txt", "new"}, {"zz/b.txt", "new too"}};
  const Game v2 = make_game(files2, 16, 2);
  install_ok(v1);
  // The last file's target is a folder: the commit stops after moving the first two.
  fs::create_directories(dir() / "zz/b.txt");
  MapFetcher f(v2);
  ASSERT_EQ(install(dir(), v2, f).error().kind, StoreErrorKind::UnsafePath);
  EXPECT_EQ(read_all(dir() / "game.exe"), "program v2");
  EXPECT_FALSE(fs::exists(dir() / ".ulvo/installed.json"));
  EXPECT_EQ(read_installed(dir(), kInstalledPrevFile), v1.m);
  EXPECT_EQ(read_previous_manifest(dir()), v1.m);

  fs::remove(dir() / "zz/b.txt");
  MapFetcher again(v2);
  ASSERT_TRUE(install(dir(), v2, again));
  EXPECT_EQ(again.asked(), std::vector<std::string>{}) << "the chunks of the first attempt are reused";
  EXPECT_EQ(game_files(dir()), expected_files(files2));  // gone.txt removed, from installed.prev.json
  EXPECT_EQ(read_installed(dir()), v2.m);
  EXPECT_THAT(meta_entries(dir()), ElementsAre("hashes.json", "installed.json"));
}

}  // namespace
}  // namespace ulvo::core::test
