// Staging and commit: updates that change and drop files, links planted in and around the game
// folder, and recovery from a commit that stopped half way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "ulvo/core/install.hpp"

#include <sys/stat.h>

namespace ulvo::core::test {
namespace {

using ::testing::ElementsAre;

// A folder standing where a new file goes, holding something not the old version's: named, so
// that the user can move it.
StoreError in_the_way(const fs::path& folder) {
  return StoreError::io(folder.string() + " is a folder in the way of a game file; move it out of the game folder");
}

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

  // Data/A.bin, now data/a.bin: on this file system (which tells case apart) the old name is a
  // file of its own, in neither record, and goes with its folder.
  std::map<std::string, std::string> want = expected_files(v2);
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
      {"target is a folder", [&] { fs::create_directories(dir() / "data/a.bin/inner"); }, in_the_way(dir() / "data/a.bin")},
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
  const auto kept = stored_chunks(dir(), v2.m);
  for (const Chunk& c : v2.m.chunks) EXPECT_TRUE(kept.contains(c.hash)) << c.hash;
}

// A target that cannot be written is found before anything moves: the game still reads as the
// version on disk.
TEST_F(CommitTest, UnwritableTargetStopsTheUpdateBeforeTheRecordMoves) {
  const std::vector<GameFile> files1 = {{"game.exe", "program v1"}, {"gone.txt", "dropped by v2"}};
  const Game v1 = make_game(files1, 16, 1);
  const Game v2 = make_game({{"game.exe", "program v2"}, {"a.txt", "new"}, {"zz/b.txt", "new too"}}, 16, 2);
  install_ok(v1);
  fs::create_directories(dir() / "zz/b.txt/user");
  put_file(dir() / "zz/b.txt/user/save.dat", "not the game's");
  MapFetcher f(v2);
  EXPECT_EQ(install(dir(), v2, f).error(), in_the_way(dir() / "zz/b.txt"));
  EXPECT_EQ(read_installed(dir()), v1.m);
  auto want = expected_files(files1);
  want["zz"] = want["zz/b.txt"] = want["zz/b.txt/user"] = "dir";
  want["zz/b.txt/user/save.dat"] = "file: not the game's";
  EXPECT_EQ(game_files(dir()), want);
}

// An update that stops before its commit leaves the files as they were, and the cache says so:
// the entries of the files the update would have changed stay, and the quick check still holds
// for the installed version.
TEST_F(CommitTest, AnUpdateThatStopsKeepsTheCacheOfTheInstalledVersion) {
  const Game v1 = make_game({{"game.exe", "program v1"}, {"keep.txt", "kept"}, {"change.bin", "old"}, {"gone.txt", "v1"}},
                            16, 1);
  const Game v2 = make_game({{"game.exe", "program v2"}, {"keep.txt", "kept"}, {"change.bin", "new, longer"}}, 16, 2);
  struct Case {
    const char* name;
    StoreError answer;
  };
  const Case cases[] = {{"a lost network", StoreError::fetch_failed("the server said 503")},
                        {"a cancel", StoreError::cancelled()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    install_ok(v1);
    const HashCache before = load_hash_cache(dir());
    MapFetcher f(v2);
    CancelFlag cancel{false};
    f.hook = [&](const Chunk&) -> std::optional<StoreResult<std::string>> {
      cancel = c.answer.kind == StoreErrorKind::Cancelled;
      return std::unexpected(c.answer);
    };
    ProgressLog log;
    EXPECT_FALSE(install_manifest(dir(), v2.m, f, log, cancel));
    EXPECT_EQ(load_hash_cache(dir()), before);
    EXPECT_TRUE(quick_check(dir(), v1.m));
  }
}

TEST_F(CommitTest, NextInstallFinishesACommitThatStoppedHalfWay) {
  const Game v1 = make_game({{"game.exe", "program v1"}, {"gone.txt", "dropped by v2"}}, 16, 1);
  const std::vector<GameFile> files2 = {{"game.exe", "program v2"}, {"a.txt", "new"}, {"zz/b.txt", "new too"}};
  const Game v2 = make_game(files2, 16, 2);
  install_ok(v1);
  // What a commit that stopped after its first file leaves: the record set aside, one new file.
  fs::rename(dir() / ".ulvo/installed.json", dir() / ".ulvo/installed.prev.json");
  put_file(dir() / "game.exe", "program v2");
  const ino_t committed = inode_of(dir() / "game.exe");
  EXPECT_EQ(read_previous_manifest(dir()), v1.m);

  MapFetcher again(v2);
  ASSERT_TRUE(install(dir(), v2, again));
  EXPECT_EQ(inode_of(dir() / "game.exe"), committed) << "the committed file is found good, not written again";
  EXPECT_EQ(game_files(dir()), expected_files(files2));  // gone.txt removed, from installed.prev.json
  EXPECT_EQ(read_installed(dir()), v2.m);
  EXPECT_THAT(meta_entries(dir()), ElementsAre("hashes.json", "installed.json"));
}

// An update may turn a file into a folder or a folder into a file: the dropped entries that
// stand in a new path's way go first. Files that are not the old version's stay and stop it.
TEST_F(CommitTest, FilesBecomeFoldersAndFoldersBecomeFiles) {
  struct Case {
    const char* name;
    std::vector<GameFile> v1, v2;
  };
  const Case cases[] = {
      {"file to folder", {{"game.exe", "p1"}, {"data/x", "a file"}}, {{"game.exe", "p2"}, {"data/x/y.bin", "inside"}}},
      {"folder to file",
       {{"game.exe", "p1"}, {"data/x/y.bin", "inside"}, {"data/x/deep/z.bin", "deeper"}},
       {{"game.exe", "p2"}, {"data/x", "now a file"}}},
      {"file to folder at the top", {{"game.exe", "p1"}, {"maps", "list"}}, {{"game.exe", "p2"}, {"maps/a.map", "a"}}},
      {"both at once",
       {{"game.exe", "p1"}, {"a", "file"}, {"b/c", "in b"}},
       {{"game.exe", "p2"}, {"a/inner", "in a"}, {"b", "file"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    const Game v1 = make_game(c.v1, 16, 1), v2 = make_game(c.v2, 16, 2);
    install_ok(v1);
    install_ok(v2);
    EXPECT_EQ(game_files(dir()), expected_files(c.v2));
    EXPECT_EQ(read_installed(dir()), v2.m);
    EXPECT_TRUE(quick_check(dir(), v2.m));
    install_ok(v1);  // and back
    EXPECT_EQ(game_files(dir()), expected_files(c.v1));
    EXPECT_TRUE(quick_check(dir(), v1.m));
  }

  // A user's file in the old folder keeps it: the update stops before the record moves, naming
  // the folder in the way.
  fs::remove_all(dir());
  const Game v1 = make_game(cases[1].v1, 16, 1), v2 = make_game(cases[1].v2, 16, 2);
  install_ok(v1);
  put_file(dir() / "data/x/mine.sav", "the player's");
  MapFetcher f(v2);
  EXPECT_EQ(install(dir(), v2, f).error(), in_the_way(dir() / "data/x"));
  EXPECT_EQ(read_installed(dir()), v1.m);
  EXPECT_EQ(read_all(dir() / "data/x/y.bin"), "inside");
  EXPECT_EQ(read_all(dir() / "data/x/mine.sav"), "the player's");
}

// Whatever is planted at a name the store writes to (a link to a file outside, a hard link to
// one, a FIFO, a folder) is removed without being followed and the file made fresh: the install
// succeeds, later ones too, and nothing outside the game folder changes.
TEST_F(CommitTest, PlantedWorkNamesAreReplacedNeverWrittenThrough) {
  const std::vector<GameFile> files = {{"game.exe", "program"}, {"data/a.bin", "bytes of a"}};
  const Game g = make_game(files);
  const std::string chunk = g.m.chunks[0].hash;
  const std::string work[] = {".ulvo/chunks/" + chunk + ".part", ".ulvo/chunks/" + chunk,
                              ".ulvo/installed.json.tmp",       ".ulvo/hashes.json.tmp",
                              ".ulvo/signed.json.tmp",          ".ulvo/signed.sig.tmp",
                              ".ulvo/stage/data/a.bin"};
  const char* kinds[] = {"symlink", "hard link", "fifo", "folder"};
  for (const std::string& name : work) {
    for (const std::string kind : kinds) {
      SCOPED_TRACE(name + " as " + kind);
      fs::remove_all(dir());
      fs::remove_all(outside());
      make_outside();
      const fs::path at = dir() / name;
      fs::create_directories(at.parent_path());
      if (kind == "symlink") {
        fs::create_symlink(outside() / "a.txt", at);
      } else if (kind == "hard link") {
        fs::create_hard_link(outside() / "a.txt", at);
      } else if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      } else {
        put_file(at / "inner/file", "planted");
      }
      const auto outside_before = snapshot(outside());

      MapFetcher f(g);
      ProgressLog log;
      CancelFlag cancel{false};
      const std::vector<std::uint8_t> sig(64, 0xA5);
      auto result = install_manifest(dir(), g.m, f, log, cancel, SignedManifest{"signed bytes", sig});
      ASSERT_TRUE(result) << error_text(result);
      EXPECT_EQ(snapshot(outside()), outside_before);
      EXPECT_EQ(game_files(dir()), expected_files(files));
      EXPECT_THAT(meta_entries(dir()), ElementsAre("hashes.json", "installed.json", "signed.json", "signed.sig"));
      EXPECT_EQ(read_all(dir() / ".ulvo/signed.sig"), std::string(64, '\xA5'));
      EXPECT_EQ(read_all(dir() / ".ulvo/signed.json"), "signed bytes");
      EXPECT_TRUE(quick_check(dir(), g.m));
    }
  }
}

}  // namespace
}  // namespace ulvo::core::test
