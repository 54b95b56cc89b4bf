// Verification of an installed folder: outcomes per file, extra files, the rebuilt hash cache,
// progress and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "store_fixture.hpp"
#include "ulvo/core/verify.hpp"

namespace ulvo::core::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::vector<GameFile> kFiles = {
    {"bin/game.exe", "the program"}, {"readme.txt", "read me"},        {"data/a.bin", "aaaa"},
    {"data/b.bin", "bbbbbbbb"},      {"data/sub/c.bin", "cc"},         {"empty.txt", ""},
};

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MapFetcher f(game_);
    ASSERT_TRUE(install(dir(), game_, f));
  }
  fs::path dir() const { return tmp_.path() / "game"; }

  StoreResult<VerifyReport> verify(ProgressLog& log, const CancelFlag& cancel) {
    return verify_install(dir(), game_.m, log, cancel);
  }
  StoreResult<VerifyReport> verify() {
    ProgressLog log;
    CancelFlag cancel{false};
    return verify(log, cancel);
  }

  ulvo::test::TempDir tmp_;
  const Game game_ = make_game(kFiles);
};

TEST_F(VerifyTest, CompleteFolderIsCleanAndCacheRebuilt) {
  save_hash_cache(dir(), {});
  ProgressLog log;
  CancelFlag cancel{false};
  auto report = verify(log, cancel);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, VerifyReport{});
  expect_cache_matches(dir(), game_.m);
  EXPECT_TRUE(quick_check(dir(), game_.m));

  // First and last reports from the caller; each file moves the count by its size.
  std::uint64_t T = 0;
  for (const auto& f : kFiles) T += f.bytes.size();
  const std::uint64_t n = kFiles.size();
  const auto reports = log.all();
  ASSERT_EQ(reports.size(), n + 2);
  EXPECT_EQ(reports.front(), (Progress{0, T, 0, n, ProgressPhase::Verifying}));
  EXPECT_EQ(reports.back(), (Progress{T, T, n, n, ProgressPhase::Verifying}));
  std::set<std::uint64_t> items;
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].phase, ProgressPhase::Verifying);
    items.insert(reports[i].done_items);
  }
  EXPECT_EQ(items.size(), n);
}

// Each kind of damage and where it lands; the cache afterwards holds exactly the good files.
TEST_F(VerifyTest, SortsDamageIntoBadAndMissing) {
  const fs::path outside = tmp_.path() / "outside";
  put_file(outside / "c.bin", "cc");  // the right bytes, but reached through a link
  put_file(outside / "readme.txt", "read me");
  fs::remove(dir() / "bin/game.exe");
  fs::create_directory(dir() / "bin/game.exe");                         // a folder: bad
  fs::remove(dir() / "readme.txt");
  fs::create_symlink(outside / "readme.txt", dir() / "readme.txt");    // a link: bad
  put_file(dir() / "data/a.bin", "aaab");                               // same length: bad
  put_file(dir() / "data/b.bin", "bbbbbbbbb");                          // other length: bad
  fs::remove_all(dir() / "data/sub");
  fs::create_symlink(outside, dir() / "data/sub");                      // a linked parent: bad
  fs::remove(dir() / "empty.txt");                                       // missing

  ProgressLog log;
  CancelFlag cancel{false};
  auto report = verify(log, cancel);
  ASSERT_TRUE(report);
  EXPECT_THAT(report->bad, ElementsAre("bin/game.exe", "readme.txt", "data/a.bin", "data/b.bin", "data/sub/c.bin"));
  EXPECT_THAT(report->missing, ElementsAre("empty.txt"));
  EXPECT_THAT(report->extra, IsEmpty());  // links are neither followed nor listed
  EXPECT_TRUE(load_hash_cache(dir()).files.empty());
  // Missing and bad files move the progress as much as good ones.
  std::uint64_t T = 0;
  for (const auto& f : kFiles) T += f.bytes.size();
  EXPECT_EQ(log.all().back(), (Progress{T, T, kFiles.size(), kFiles.size(), ProgressPhase::Verifying}));
}

TEST_F(VerifyTest, NewTimeWithRightBytesIsGoodAndRecorded) {
  const fs::path a = dir() / "data/a.bin";
  fs::last_write_time(a, fs::last_write_time(a) + std::chrono::hours(1));
  auto report = verify();
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, VerifyReport{});
  EXPECT_EQ(load_hash_cache(dir()).files.at("data/a.bin").mtime_ns, entry_info(dir(), "data/a.bin")->mtime_ns);
}

TEST_F(VerifyTest, ExtraFilesAreListedSortedWithTheirCaseOnDisk) {
  put_file(dir() / "Extra/Notes.txt", "mine");
  put_file(dir() / "B.txt", "b");
  put_file(dir() / "a.txt", "a");
  put_file(dir() / "data/sub/.ulvo/x", "a deeper .ulvo is an ordinary folder");
  put_file(dir() / ".ulvo/stray", "the top .ulvo is never listed");
  put_file(dir() / "READme.txt", "names a manifest file in another case");
  put_file(tmp_.path() / "elsewhere/hidden.txt", "behind a link");
  fs::create_symlink(tmp_.path() / "elsewhere", dir() / "linked");
  fs::create_symlink(tmp_.path() / "elsewhere/hidden.txt", dir() / "file_link");
  ASSERT_EQ(::mkfifo((dir() / "pipe").c_str(), 0600), 0);

  auto report = verify();
  ASSERT_TRUE(report);
  EXPECT_THAT(report->extra, ElementsAre("B.txt", "Extra/Notes.txt", "a.txt", "data/sub/.ulvo/x", "pipe"));
  EXPECT_THAT(report->bad, IsEmpty());
  EXPECT_THAT(report->missing, IsEmpty());

  // The walk on its own, from a sub-folder.
  std::vector<std::string> below;
  find_extra_files(dir(), "data", lowercase_path_set(game_.m), below);
  EXPECT_THAT(below, ElementsAre("data/sub/.ulvo/x"));
}

TEST_F(VerifyTest, WithoutMetadataFolderNothingIsWritten) {
  fs::remove_all(dir() / ".ulvo");
  auto report = verify();
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, VerifyReport{});
  EXPECT_FALSE(fs::exists(dir() / ".ulvo"));

  // .ulvo as a link is not a metadata folder either.
  fs::create_directories(tmp_.path() / "meta");
  fs::create_symlink(tmp_.path() / "meta", dir() / ".ulvo");
  ASSERT_TRUE(verify());
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "meta"));

  // Nor is there a game folder at all: everything is missing.
  fs::remove_all(dir());
  report = verify();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->missing.size(), kFiles.size());
}

// Every file of a folder that is not there is missing, and each moves the progress by its size.
TEST_F(VerifyTest, MissingFolderReportsEveryFile) {
  const fs::path nowhere = tmp_.path() / "not-installed";
  ProgressLog log;
  CancelFlag cancel{false};
  auto report = verify_install(nowhere, game_.m, log, cancel);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->missing.size(), game_.m.files.size());
  const auto all = log.all();
  const std::uint64_t n = game_.m.files.size();
  ASSERT_EQ(all.size(), n + 2);
  std::uint64_t total = 0, done = 0;
  for (const FileEntry& f : game_.m.files) total += f.size;
  EXPECT_EQ(all.front(), (Progress{0, total, 0, n, ProgressPhase::Verifying}));
  for (std::uint64_t i = 0; i < n; ++i) {
    done += game_.m.files[i].size;
    EXPECT_EQ(all[i + 1], (Progress{done, total, i + 1, n, ProgressPhase::Verifying}));
  }
  EXPECT_EQ(all.back(), (Progress{total, total, n, n, ProgressPhase::Verifying}));
  EXPECT_FALSE(fs::exists(nowhere));
}

TEST_F(VerifyTest, CancelStopsWorkersAndWritesNothing) {
  std::vector<GameFile> files = {{"game.exe", "program"}};
  for (int i = 0; i < 64; ++i) files.push_back({"f/" + std::to_string(i), "file " + std::to_string(i)});
  const Game g = make_game(files);
  MapFetcher f(g);
  ASSERT_TRUE(install(dir(), g, f));
  put_file(dir() / "f/7", "damaged");  // a verify that ran to its end would drop this entry
  const std::string cache_before = read_all(dir() / ".ulvo/hashes.json");

  // The first finished file cancels; every other worker waits in its first report until then,
  // so each has exactly one file in hand when the flag goes up.
  ProgressLog log;
  CancelFlag cancel{false};
  log.hook = [&](const Progress& p) {
    if (p.done_items == 1) cancel.store(true);
    while (p.done_items > 1 && !cancel.load()) std::this_thread::yield();
  };
  auto report = verify_install(dir(), g.m, log, cancel);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, StoreErrorKind::Cancelled);
  EXPECT_EQ(read_all(dir() / ".ulvo/hashes.json"), cache_before);
  EXPECT_LE(log.all().size(), 1 + kMaxVerifyThreads);
}

TEST_F(VerifyTest, ErrorsEndTheVerification) {
  Game bad = game_;
  bad.m.exe = "nothing.exe";
  ProgressLog log;
  CancelFlag cancel{false};
  EXPECT_EQ(verify_install(dir(), bad.m, log, cancel).error(), StoreError::bad_manifest("exe is not one of the files"));
  EXPECT_TRUE(log.all().empty());

  // A name longer than the 255 bytes Linux allows passes the path rules but cannot be looked at.
  std::string long_name;
  for (int i = 0; i < 128; ++i) long_name += "\xC3\xA9";
  const Game g = make_game({{"game.exe", "program"}, {"x/" + long_name, "bytes"}});
  fs::create_directories(dir() / "x");
  auto report = verify_install(dir(), g.m, log, cancel);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, StoreErrorKind::Io);
  EXPECT_EQ(report.error().code, std::errc::filename_too_long);
}

}  // namespace
}  // namespace ulvo::core::test
