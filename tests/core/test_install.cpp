// Installing from chunks: planning against the hash cache, the download through the fetcher,
// the chunk checks, progress and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "store_fixture.hpp"
#include "ulvo/core/install.hpp"
#include "ulvo/core/verify.hpp"

namespace ulvo::core::test {
namespace {

using ::testing::ElementsAre;

std::string big(char c, std::size_t n) { return std::string(n, c); }

std::string varied(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 43);
  return s;
}

// Cut in chunks of 16 bytes, these exercise the stream model: the program ends on a chunk
// boundary (bytes 0..32), an empty file needs no chunk, a.bin (32..36) shares its chunk with the
// start of b.bin (36..56), which ends in the next chunk, and über.dat (56..104) spans four.
const std::vector<GameFile> kFiles = {
    {"bin/game.exe", "MZ" + std::string(30, 'p')},
    {"empty.txt", ""},
    {"data/a.bin", "aaaa"},
    {"data/b.bin", std::string(20, 'b')},
    {"data/levels/über.dat", varied(48)},
};

class InstallTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "game"; }
  ulvo::test::TempDir tmp_;
};

TEST_F(InstallTest, FirstInstallWritesFilesRecordAndCache) {
  const Game g = make_game(kFiles);
  MapFetcher fetcher(g);
  ProgressLog log;
  CancelFlag cancel{false};
  ASSERT_TRUE(install_manifest(dir(), g.m, fetcher, log, cancel));

  EXPECT_EQ(game_files(dir()), expected_files(kFiles));
  EXPECT_EQ(read_installed(dir()), g.m);
  EXPECT_THAT(meta_entries(dir()), ElementsAre("hashes.json", "installed.json"));
  expect_cache_matches(dir(), g.m);
  EXPECT_TRUE(quick_check(dir(), g.m));
  // The program file can be started on this platform.
  EXPECT_NE(fs::status(dir() / "bin/game.exe").permissions() & fs::perms::owner_exec, fs::perms::none);

  // Every chunk once; the reports open and close each phase and the fetch counts add up.
  const std::vector<std::string> asked = fetcher.asked();
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), g.m.chunks.size());
  EXPECT_EQ(asked.size(), g.m.chunks.size());
  std::uint64_t T = 0;
  for (const Chunk& c : g.m.chunks) T += c.zsize;
  const std::uint64_t n = g.m.chunks.size();
  const auto reports = log.all();
  ASSERT_EQ(reports.size(), 4 + n);
  EXPECT_EQ(reports[0], (Progress{0, 0, 0, 0, ProgressPhase::Verifying}));
  EXPECT_EQ(reports[1], (Progress{0, T, 0, n, ProgressPhase::Fetching}));
  std::set<std::uint64_t> items;
  std::uint64_t max_done = 0;
  for (std::size_t i = 2; i < 2 + n; ++i) {
    EXPECT_EQ(reports[i].phase, ProgressPhase::Fetching);
    EXPECT_EQ(reports[i].total, T);
    EXPECT_EQ(reports[i].total_items, n);
    items.insert(reports[i].done_items);
    max_done = std::max(max_done, reports[i].done);
  }
  EXPECT_EQ(items.size(), n);  // each report carries its own thread's count
  EXPECT_EQ(*items.rbegin(), n);
  EXPECT_EQ(max_done, T);
  EXPECT_EQ(reports[2 + n], (Progress{T, T, n, n, ProgressPhase::Installing}));
  EXPECT_EQ(reports[3 + n], (Progress{T, T, n, n, ProgressPhase::Done}));
}

TEST_F(InstallTest, MatchingFolderFetchesAndRewritesNothing) {
  const Game g = make_game(kFiles);
  MapFetcher fetcher(g);
  ASSERT_TRUE(install(dir(), g, fetcher));
  const ino_t before = inode_of(dir() / "data/b.bin");

  MapFetcher again(g);
  ProgressLog log;
  CancelFlag cancel{false};
  ASSERT_TRUE(install_manifest(dir(), g.m, again, log, cancel));
  EXPECT_TRUE(again.asked().empty());
  EXPECT_EQ(inode_of(dir() / "data/b.bin"), before);
  EXPECT_THAT(log.all(), ElementsAre(Progress{0, 0, 0, 0, ProgressPhase::Verifying},
                                     Progress{0, 0, 0, 0, ProgressPhase::Fetching},
                                     Progress{0, 0, 0, 0, ProgressPhase::Installing},
                                     Progress{0, 0, 0, 0, ProgressPhase::Done}));
}

TEST_F(InstallTest, PlanningFetchesOnlyTheChunksOfFilesNotGood) {
  const Game g = make_game(kFiles);
  MapFetcher fetcher(g);
  ASSERT_TRUE(install(dir(), g, fetcher));

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> refetched;  // files whose chunks are asked for again
  };
  const Case cases[] = {
      {"deleted", [&] { fs::remove(dir() / "data/b.bin"); }, {"data/b.bin"}},
      {"empty file deleted", [&] { fs::remove(dir() / "empty.txt"); }, {}},
      {"wrong length", [&] { put_file(dir() / "data/a.bin", "aaaaa"); }, {"data/a.bin"}},
      {"same length, other bytes", [&] { put_file(dir() / "data/levels/über.dat", varied(47) + "#"); },
       {"data/levels/über.dat"}},
      {"program ending on a boundary", [&] { put_file(dir() / "bin/game.exe", "MZ"); }, {"bin/game.exe"}},
      {"two files sharing a chunk", [&] { fs::remove(dir() / "data/a.bin"); fs::remove(dir() / "data/b.bin"); },
       {"data/a.bin", "data/b.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    MapFetcher f(g);
    ASSERT_TRUE(install(dir(), g, f)) << c.name;
    std::set<std::string> want;
    for (const auto& path : c.refetched)
      for (const auto& h : g.chunks_of(path)) want.insert(h);
    const auto asked = f.asked();
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), want);
    EXPECT_EQ(asked.size(), want.size());
    EXPECT_EQ(game_files(dir()), expected_files(kFiles));
  }
}

TEST_F(InstallTest, CacheDecidesForUnchangedFilesOnly) {
  const Game g = make_game(kFiles);
  MapFetcher fetcher(g);
  ASSERT_TRUE(install(dir(), g, fetcher));
  const fs::path a = dir() / "data/a.bin";
  const auto keep_time = [&](const std::function<void()>& change) {
    const auto t = fs::last_write_time(a);
    change();
    fs::last_write_time(a, t);
  };

  // Same size and time as cached: the cache vouches for it, so the changed bytes go unseen.
  keep_time([&] { put_file(a, "zzzz"); });
  MapFetcher trusted(g);
  ASSERT_TRUE(install(dir(), g, trusted));
  EXPECT_TRUE(trusted.asked().empty());
  EXPECT_EQ(read_all(a), "zzzz");

  // A new time makes it hashed again, and found wrong.
  fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(5));
  MapFetcher rehashed(g);
  ASSERT_TRUE(install(dir(), g, rehashed));
  EXPECT_FALSE(rehashed.asked().empty());
  EXPECT_EQ(read_all(a), "aaaa");

  // A cache entry whose digest is not the manifest's is not good either.
  HashCache cache = load_hash_cache(dir());
  cache.files.at("data/a.bin").sha256 = std::string(64, '0');
  save_hash_cache(dir(), cache);
  MapFetcher wrong_digest(g);
  ASSERT_TRUE(install(dir(), g, wrong_digest));
  EXPECT_EQ(wrong_digest.asked(), g.chunks_of("data/a.bin"));
}

// Chunk files are never forced to disk: after a crash or a power cut one may be missing, torn or
// any other thing. Every byte is checked before use, and what does not check out is fetched again.
TEST_F(InstallTest, ChunkFilesOfAnEarlierAttemptAreReusedAfterChecking) {
  const Game g = make_game(kFiles);
  ASSERT_EQ(g.m.chunks.size(), 7u);
  const fs::path chunks = dir() / ".ulvo/chunks";
  auto bytes_of = [&](std::size_t j) { return g.compressed.at(g.m.chunks[j].hash); };
  struct Case {
    const char* name;
    std::optional<std::string> left;  // the chunk file's bytes; none: no file
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"whole", bytes_of(0), false},
      {"garbage", std::string("not zstd at all"), true},
      {"too long", bytes_of(2) + std::string(1 << 20, 'x'), true},
      {"torn", bytes_of(3).substr(0, bytes_of(3).size() / 2), true},
      {"zeros where its bytes never reached the disk", std::string(bytes_of(4).size(), '\0'), true},
      {"empty", std::string(), true},
      {"missing", std::nullopt, true},
  };
  for (std::size_t j = 0; j < cases.size(); ++j)
    if (cases[j].left) put_file(chunks / g.m.chunks[j].hash, *cases[j].left);
  put_file(chunks / (g.m.chunks[1].hash + ".part"), "left over");

  MapFetcher fetcher(g);
  ASSERT_TRUE(install(dir(), g, fetcher));
  const auto asked = fetcher.asked();
  for (std::size_t j = 0; j < cases.size(); ++j)
    EXPECT_EQ(std::count(asked.begin(), asked.end(), g.m.chunks[j].hash), cases[j].fetched ? 1 : 0) << cases[j].name;
  EXPECT_EQ(game_files(dir()), expected_files(kFiles));
  EXPECT_FALSE(fs::exists(chunks));
}

// A chunk that the files being written take whole is kept only in the stage: a later attempt
// finds it there when its bytes, read back from the files, are the chunk (the program file made
// executable again). Anything else in the stage is replaced or removed, and a link is never
// followed.
TEST_F(InstallTest, AStageOfAnEarlierAttemptIsUsedAfterChecking) {
  const Game g = make_game(kFiles);
  const fs::path stage = dir() / ".ulvo/stage";
  put_file(stage / "bin/game.exe", kFiles[0].bytes);
  put_file(stage / "data/levels/über.dat", kFiles[4].bytes);
  put_file(stage / "data/b.bin", kFiles[3].bytes.substr(0, 10) + std::string(10, '\0'));  // torn
  put_file(tmp_.path() / "outside/a.bin", kFiles[2].bytes);
  fs::create_symlink(tmp_.path() / "outside/a.bin", stage / "data/a.bin");
  put_file(stage / "data/old/left.txt", "of another version");
  put_file(stage / "stray.txt", "no file of this one");

  MapFetcher fetcher(g);
  ASSERT_TRUE(install(dir(), g, fetcher));
  const auto asked = fetcher.asked();
  std::set<std::string> want;
  for (const char* path : {"data/a.bin", "data/b.bin"})
    for (const auto& h : g.chunks_of(path)) want.insert(h);
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), want);
  EXPECT_EQ(asked.size(), want.size());
  EXPECT_EQ(game_files(dir()), expected_files(kFiles));
  EXPECT_EQ(fs::status(dir() / "bin/game.exe").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(read_all(tmp_.path() / "outside/a.bin"), kFiles[2].bytes);
  EXPECT_THAT(meta_entries(dir()), ElementsAre("hashes.json", "installed.json"));
  expect_cache_matches(dir(), g.m);
}

TEST_F(InstallTest, EqualChunksShareOneDownload) {
  // Two files of the same 16 bytes give two chunks with one hash; both are needed.
  const std::string same = "0123456789abcdef";
  const std::vector<GameFile> files = {{"a.exe", same}, {"copy/b.bin", same}, {"c.bin", "tail"}};
  const Game g = make_game(files);
  ASSERT_EQ(g.m.chunks[0].hash, g.m.chunks[1].hash);
  MapFetcher fetcher(g);
  // Each fetch is held until a second one is in flight, so that the threads meet on the shared
  // hash while its first fetch is still under way (and both fetch it, if both ever took it). A
  // install that never fetches two at once goes on after two seconds.
  struct Meeting {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  fetcher.hook = [meeting](const Chunk&) -> std::optional<StoreResult<std::string>> {
    std::unique_lock l(meeting->m);
    ++meeting->started;
    meeting->cv.notify_all();
    meeting->cv.wait_for(l, std::chrono::seconds(2), [&] { return meeting->started >= 2; });
    return std::nullopt;
  };
  ProgressLog log;
  CancelFlag cancel{false};
  ASSERT_TRUE(install_manifest(dir(), g.m, fetcher, log, cancel));
  const auto asked = fetcher.asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), g.m.chunks[0].hash), 1);
  EXPECT_EQ(game_files(dir()), expected_files(files));

  std::uint64_t T = 0;
  for (const Chunk& c : g.m.chunks) T += c.zsize;
  const auto reports = log.all();
  std::uint64_t max_done = 0, max_items = 0;
  for (const Progress& p : reports) {
    if (p.phase != ProgressPhase::Fetching) continue;
    max_done = std::max(max_done, p.done);
    max_items = std::max(max_items, p.done_items);
  }
  EXPECT_EQ(max_done, T);
  EXPECT_EQ(max_items, 3u);
  EXPECT_EQ(reports.back(), (Progress{T, T, 3, 3, ProgressPhase::Done}));
}

// What a misbehaving fetcher or a bad chunk does to the install: the error comes back, the game's
// files and record stay as they were, and completed chunk files are kept for the next attempt.
TEST_F(InstallTest, FetchAndChunkFaultsEndTheInstallWithTheirError) {
  const Game old_game = make_game({{"bin/game.exe", "old program"}}, 16, 1);
  const Game g = make_game(kFiles, 16, 2);
  const std::string target = g.chunks_of("data/levels/über.dat").back();
  const std::string raw = g.raw.at(target);

  struct Case {
    const char* name;
    std::function<StoreResult<std::string>(MapFetcher&)> answer;
    StoreError want;
    bool prefix = false;  // the text starts with want.text (a decoder message follows)
  };
  const Case cases[] = {
      {"fetch failed", [](MapFetcher&) -> StoreResult<std::string> { return std::unexpected(StoreError::fetch_failed("HTTP 503")); },
       StoreError::fetch_failed("HTTP 503")},
      {"another chunk's bytes", [&](MapFetcher& f) -> StoreResult<std::string> { return f.bytes_of(g.m.chunks[0].hash); },
       StoreError::hash_mismatch(target)},
      {"one byte too many", [&](MapFetcher&) -> StoreResult<std::string> { return zstd_compress(raw + "L"); },
       StoreError::hash_mismatch(target)},
      {"one byte short", [&](MapFetcher&) -> StoreResult<std::string> { return zstd_compress(raw.substr(1)); },
       StoreError::hash_mismatch(target)},
      {"not zstd", [](MapFetcher&) -> StoreResult<std::string> { return std::string("garbage!"); },
       StoreError::hash_mismatch(target + ": "), true},
      {"truncated", [&](MapFetcher& f) -> StoreResult<std::string> { auto b = f.bytes_of(target); b.pop_back(); return b; },
       StoreError::hash_mismatch(target + ": "), true},
      {"empty", [](MapFetcher&) -> StoreResult<std::string> { return std::string(); },
       StoreError::hash_mismatch(target + ": "), true},
      {"cancelled by the fetcher", [](MapFetcher&) -> StoreResult<std::string> { return std::unexpected(StoreError::cancelled()); },
       StoreError::cancelled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    MapFetcher first(old_game);
    ASSERT_TRUE(install(dir(), old_game, first));
    const auto before = game_files(dir());

    MapFetcher fetcher(g);
    fetcher.hook = [&](const Chunk& ch) -> std::optional<StoreResult<std::string>> {
      if (ch.hash != target) return std::nullopt;
      return c.answer(fetcher);
    };
    auto result = install(dir(), g, fetcher);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.want.kind);
    if (c.prefix) {
      EXPECT_TRUE(result.error().text.starts_with(c.want.text)) << result.error().text;
      EXPECT_GT(result.error().text.size(), c.want.text.size());
    } else {
      EXPECT_EQ(result.error().text, c.want.text);
    }
    EXPECT_EQ(game_files(dir()), before);
    EXPECT_EQ(read_installed(dir()), old_game.m);
    EXPECT_FALSE(fs::exists(dir() / ".ulvo/chunks" / target));

    // The next attempt takes only what is missing.
    const auto kept = stored_chunks(dir(), g.m);
    EXPECT_FALSE(kept.contains(target));
    MapFetcher retry(g);
    ASSERT_TRUE(install(dir(), g, retry));
    for (const auto& h : retry.asked()) EXPECT_FALSE(kept.contains(h)) << h;
    EXPECT_EQ(game_files(dir()), expected_files(kFiles));
  }
}

TEST_F(InstallTest, CancelDuringDownloadKeepsFinishedChunks) {
  std::vector<GameFile> files = {{"game.exe", "program"}};
  for (int i = 0; i < 20; ++i) files.push_back({"f" + std::to_string(i), big(static_cast<char>('a' + i), 40)});
  const Game g = make_game(files);
  MapFetcher fetcher(g);
  CancelFlag cancel{false};
  std::atomic<int> calls{0};
  fetcher.hook = [&](const Chunk&) -> std::optional<StoreResult<std::string>> {
    if (++calls == 3) cancel.store(true);
    return std::nullopt;
  };
  ProgressLog log;
  auto result = install_manifest(dir(), g.m, fetcher, log, cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, StoreErrorKind::Cancelled);
  // Each thread finished the chunk in hand and took no other.
  const auto asked = fetcher.asked();
  EXPECT_GE(asked.size(), 3u);
  EXPECT_LE(asked.size(), 3u + kMaxDownloadThreads - 1);
  const auto kept = stored_chunks(dir(), g.m);
  for (const auto& h : asked) EXPECT_TRUE(kept.contains(h)) << h;
  EXPECT_TRUE(game_files(dir()).empty());
  EXPECT_FALSE(fs::exists(dir() / ".ulvo/installed.json"));

  cancel.store(false);
  MapFetcher rest(g);
  ASSERT_TRUE(install_manifest(dir(), g.m, rest, log, cancel));
  for (const auto& h : rest.asked()) EXPECT_EQ(std::count(asked.begin(), asked.end(), h), 0) << h;
  EXPECT_EQ(game_files(dir()), expected_files(files));
}

TEST_F(InstallTest, CancelBeforePlanningOrDuringAssemblyChangesNoGameFile) {
  const Game old_game = make_game({{"bin/game.exe", "old program"}, {"gone.txt", "dropped later"}}, 16, 1);
  const Game g = make_game(kFiles, 16, 2);
  MapFetcher first(old_game);
  ASSERT_TRUE(install(dir(), old_game, first));
  const auto before = game_files(dir());

  CancelFlag cancel{true};
  ProgressLog log;
  MapFetcher none(g);
  EXPECT_EQ(install_manifest(dir(), g.m, none, log, cancel).error().kind, StoreErrorKind::Cancelled);
  EXPECT_TRUE(none.asked().empty());

  cancel.store(false);
  log.hook = [&](const Progress& p) {
    if (p.phase == ProgressPhase::Installing) cancel.store(true);
  };
  MapFetcher all(g);
  EXPECT_EQ(install_manifest(dir(), g.m, all, log, cancel).error().kind, StoreErrorKind::Cancelled);
  EXPECT_EQ(game_files(dir()), before);
  EXPECT_EQ(read_installed(dir()), old_game.m);
}

TEST_F(InstallTest, InvalidManifestTouchesNothing) {
  Game g = make_game(kFiles);
  g.m.files[1].path = "../escape";
  MapFetcher fetcher(g);
  auto result = install(dir(), g, fetcher);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, StoreErrorKind::UnsafePath);
  EXPECT_FALSE(fs::exists(dir()));
  g.m.format = 2;
  EXPECT_EQ(install(dir(), g, fetcher).error(), StoreError::bad_manifest("unknown format 2"));
}

TEST_F(InstallTest, FileSystemErrorsAreIo) {
  // A name of 128 two-byte characters passes the path rules (128 UTF-16 units) but is longer
  // than the 255 bytes a Linux name may have.
  std::string long_name;
  for (int i = 0; i < 128; ++i) long_name += "\xC3\xA9";
  const Game g = make_game({{"game.exe", "program"}, {"x/" + long_name, "bytes"}});
  MapFetcher fetcher(g);
  auto result = install(dir(), g, fetcher);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, StoreErrorKind::Io);
  EXPECT_EQ(result.error().code, std::errc::filename_too_long);

  // A .ulvo that is a file cannot hold the work folders.
  fs::remove_all(dir());
  put_file(dir() / ".ulvo", "a file");
  const Game ok = make_game(kFiles);
  MapFetcher f2(ok);
  EXPECT_EQ(install(dir(), ok, f2).error().kind, StoreErrorKind::Io);
}

// The open files of an install stay few whatever the number of files: the staged files are not
// held open until they are forced. Run in a child process under a limit of 32 descriptors.
TEST_F(InstallTest, KeepsFewFilesOpen) {
  std::vector<GameFile> files = {{"game.exe", "program"}};
  for (int i = 0; i < 300; ++i) files.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i), "file " + std::to_string(i)});
  const Game g = make_game(files, 256);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit few{32, 32};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
    MapFetcher fetcher(g);
    ::_exit(install(dir(), g, fetcher) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(game_files(dir()), expected_files(files));
}

// Big enough for the download threads to stage it together, files of several chunks hashed as
// their chunks land in whatever order: every file must still come out whole, also when only
// scattered files are rebuilt (from chunks they share with files still good).
TEST_F(InstallTest, LargeGameComesOutWhole) {
  std::vector<GameFile> files = {{"bin/game.exe", varied(4096)}};
  std::uint64_t state = 88172645463325252ull;
  for (int i = 0; i < 40; ++i) {
    std::string bytes((i % 7 + 1) * 500000 + i, '\0');
    for (char& c : bytes) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      c = static_cast<char>(0x40 | (state & 0x0F));
    }
    files.push_back({"data/part" + std::to_string(i % 5) + "/f" + std::to_string(i), std::move(bytes)});
  }
  const Game g = make_game(files, 1 << 20);
  MapFetcher fetcher(g);
  ASSERT_TRUE(install(dir(), g, fetcher));
  ProgressLog log;
  CancelFlag cancel{false};
  auto report = verify_install(dir(), g.m, log, cancel);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, VerifyReport{});

  std::set<std::string> damaged_chunks;
  for (std::size_t i = 1; i < files.size(); i += 3) {
    fs::remove(dir() / files[i].path);
    for (const auto& h : g.chunks_of(files[i].path)) damaged_chunks.insert(h);
  }
  MapFetcher again(g);
  ASSERT_TRUE(install(dir(), g, again));
  const auto asked = again.asked();
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), damaged_chunks);
  report = verify_install(dir(), g.m, log, cancel);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, VerifyReport{});
}

TEST(DecodeChunk, ChecksLengthHashAndDecoder) {
  const std::string raw = "chunk bytes, chunk bytes, chunk bytes";
  const Chunk c{sha256_hex(raw), 0, raw.size(), 0};
  // Two frames back to back decode as one stream.
  EXPECT_EQ(decode_chunk(zstd_compress(raw.substr(0, 10)) + zstd_compress(raw.substr(10)), c), raw);
  EXPECT_EQ(decode_chunk(zstd_compress(raw, 19), c), raw);

  EXPECT_EQ(decode_chunk(zstd_compress(raw + "!"), c).error(), StoreError::hash_mismatch(c.hash));
  EXPECT_EQ(decode_chunk(zstd_compress("X" + raw.substr(1)), c).error(), StoreError::hash_mismatch(c.hash));
  EXPECT_EQ(decode_chunk(zstd_compress(raw) + "trailing", c).error().kind, StoreErrorKind::HashMismatch);
  Chunk huge = c;
  huge.size = kMaxChunkSize + 1;
  EXPECT_EQ(decode_chunk(zstd_compress(raw), huge).error(), StoreError::bad_manifest("chunk size too large"));

  // A frame that does not say its size and runs on past it is stopped after size + 1 bytes.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::string stream(ZSTD_compressBound(1 << 20), '\0');
  const std::string long_raw(1 << 20, 'q');
  ZSTD_inBuffer in{long_raw.data(), long_raw.size(), 0};
  ZSTD_outBuffer out{stream.data(), stream.size(), 0};
  ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  stream.resize(out.pos);
  ASSERT_EQ(ZSTD_getFrameContentSize(stream.data(), stream.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  const Chunk small{sha256_hex(std::string(100, 'q')), 0, 100, 0};
  EXPECT_EQ(decode_chunk(stream, small).error().kind, StoreErrorKind::HashMismatch);
}

// A frame that does not declare its size and expands to 32 GiB: 262,144 RLE blocks of 128 KiB
// each, 4 bytes apiece, then a corrupt block. A decoder that is read past size + 1 bytes works for
// minutes and then reports the corrupt block; one that stops says only that the chunk is wrong.
std::string expansion_bomb(std::size_t compressed_bytes) {
  std::string frame = {'\x28', '\xB5', '\x2F', '\xFD', '\x00', '\x38'};  // no size, 128 KiB window
  const std::string rle_block = {'\x02', '\x00', '\x10', 'q'};              // 131072 x 'q', not last
  while (frame.size() + rle_block.size() + 3 <= compressed_bytes) frame += rle_block;
  return frame + std::string("\x0F\x00\x00", 3);  // a last block of the reserved type
}

TEST(DecodeChunk, ExpansionBombStopsAfterSizePlusOneBytes) {
  const std::string raw(1 << 20, 'q');
  Chunk c{sha256_hex(raw), 0, raw.size(), 0};
  const std::string bomb = expansion_bomb(raw.size() + kMaxChunkOverhead);
  c.zsize = bomb.size();
  EXPECT_EQ(decode_chunk(bomb, c).error(), StoreError::hash_mismatch(c.hash));

  // The download threads check chunks through their own decoder, which streams into a hash.
  const Game g = make_game({{"game.exe", raw}}, raw.size());
  Game bombed = g;
  bombed.m.chunks[0].zsize = bomb.size();
  MapFetcher fetcher(bombed);
  fetcher.hook = [&](const Chunk&) { return std::optional<StoreResult<std::string>>(bomb); };
  ulvo::test::TempDir tmp;
  auto result = install(tmp.path() / "game", bombed, fetcher);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), StoreError::hash_mismatch(c.hash));
}

}  // namespace
}  // namespace ulvo::core::test
