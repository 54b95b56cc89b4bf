/*
 * Checks SHA-256 hashing of strings, files and descriptors, the conversion of file times to
 * nanoseconds, the JSON form of the hash cache, and the quick check that relies on that cache. The
 * parts build on one another: InstalledGame writes files, takes their digests from sha256_hex and
 * their times from entry_info, stores both with save_hash_cache, and quick_check then compares the
 * folder with that record and the manifest. Tests that touch the disk work in a temporary folder
 * of their own, so they share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <unistd.h>

#include "temp_dir.hpp"
#include "ulvo/core/hash.hpp"

namespace ulvo::core {
namespace {

namespace fs = std::filesystem;

// Digest of zero bytes. The cache tests also use it as a well-formed digest that differs from
// those of the demo game's files.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends; a
  // set_mtime that follows is not undone by a late write.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Sets only the modification time: UTIME_OMIT leaves the access time alone, and a link would get
// the time itself, not its target. The ASSERT needs a void function, and on failure it leaves this
// helper only, not the calling test.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec = 0) {
  const timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), kEmptySha);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;  // the state is reusable after a digest
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  EXPECT_EQ(h.finish_hex(), kEmptySha);
}

TEST(Sha256File, HashesWithoutFollowingLinksAndWithinTheExpectedSize) {
  test::TempDir dir;
  // Three full buffers and 17 bytes more, so the read loop has to handle repeated full reads and a
  // short last one. The odd factor below runs through all 256 byte values before repeating, so
  // neighbouring bytes differ.
  std::string big(3 * kHashBufferBytes + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
  write(dir / "big.bin", big);
  write(dir / "empty", "");
  write(dir / "ten", "0123456789");
  fs::create_symlink("big.bin", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  EXPECT_EQ(sha256_file(dir.path(), "big.bin", big.size()).value(), sha256_hex(big));
  EXPECT_EQ(sha256_file(dir.path(), "empty", 0).value(), kEmptySha);
  // A file longer than expected is read only one byte past it, enough to mismatch.
  EXPECT_EQ(sha256_file(dir.path(), "ten", 4).value(), sha256_hex("01234"));
  EXPECT_EQ(sha256_file(dir.path(), "link", big.size()).error(), FsErrc::link_in_path);
  // Opening a FIFO for reading normally blocks until a writer appears, so the refusal has to come
  // without such an open or the test would hang.
  EXPECT_EQ(sha256_file(dir.path(), "pipe", 0).error(), FsErrc::not_plain_file);
  EXPECT_EQ(sha256_file(dir.path(), "absent", 0).error(), std::errc::no_such_file_or_directory);
}

// A stop reaches the hashing of one long file between its reads. The file here is a pipe that never
// ends, so a hash that did not look at the flag would wait for ever (the writer gives up after a
// deadline and closes it, and the check then fails).
TEST(Sha256File, StopFlagEndsTheHashingOfALongFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<bool> cancel{false};
  // The huge expected size keeps the size limit from ending the read; only the flag or the end of
  // the pipe can.
  auto hashing = std::async(std::launch::async, [&] { return sha256_fd(fds[0], UINT64_MAX, &cancel); });
  const std::string block(65536, 'z');
  // 2 MiB in all, far more than a pipe holds by default on Linux, so these blocking writes finish
  // only because the reader is already consuming: the stop arrives in the middle of the hashing.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(::write(fds[1], block.data(), block.size()), 65536);
  cancel.store(true);
  // Wakes a read that waits for more; a full pipe means the reader has not caught up yet.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  (void)!::write(fds[1], "!", 1);
  // Kept in a variable, not asserted here: a return now would skip the close of the write end, and
  // the future's destructor would wait for a read that never ends.
  const bool ended = hashing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::close(fds[1]);
  // The read end must stay open until this returns, since the task may still be reading from it.
  auto digest = hashing.get();
  ::close(fds[0]);
  EXPECT_TRUE(ended);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), FsErrc::cancelled);
}

TEST(FileTime, ToUnixNanoseconds) {
  constexpr std::int64_t kEpoch = 116444736000000000;
  const std::pair<std::int64_t, std::uint64_t> cases[] = {
      {INT64_MIN, 0},
      {kEpoch - 1, 0},  // before 1970
      {kEpoch, 0},      // exactly 1970: unknown as well
      {kEpoch + 1, 100},
      {kEpoch + 10000000, 1000000000},
      {kEpoch + 17000000001234567, 1700000000123456700},
  };
  for (const auto& [ticks, ns] : cases) EXPECT_EQ(filetime_to_unix_ns(ticks), ns) << ticks;

  // Same unit and same zero for unknown as above: 123456789 ns loses its last 89 ns and becomes
  // 123456700, the value the tick count 1234567 gives.
  EXPECT_EQ(unix_time_to_ns(-1, 999999999), 0u);
  EXPECT_EQ(unix_time_to_ns(0, 99), 0u);  // under one tick
  EXPECT_EQ(unix_time_to_ns(0, 100), 100u);
  EXPECT_EQ(unix_time_to_ns(1700000000, 123456789), 1700000000123456700u);
}

TEST(HashCacheFile, ParsesTheDocumentStrictly) {
  const std::string sha = std::string(64, 'b');
  // The "files" names nested in "v" must not be taken for the real member, which counts at the top
  // level only. The digests "x" and "y" show that the parser does not demand 64 hex digits.
  auto ok = parse_hash_cache(R"({"v":[1,{"files":2,"files":3}],"w":0,"files":{"a/b":[1,2,"x"],"c":[3,4,")" + sha + R"("],"a/b":[5,6,"y"]}})");
  ASSERT_TRUE(ok) << ok.error().display();
  const HashCache want{{{"a/b", {5, 6, "y"}}, {"c", {3, 4, sha}}}};  // the later member wins
  EXPECT_EQ(*ok, want);

  // A repeated name at the top level is refused even when it is an unknown one such as "v",
  // whereas a repeated path inside "files" is accepted above.
  const char* refused[] = {
      R"({})",
      R"({"other":{}})",
      R"({"files":{"a":[1,2]}})",
      R"({"files":{"a":[1,2,"x","y"]}})",
      R"({"files":{"a":[1,2,"x",[]]}})",
      R"({"files":{"a":[1,"2","x"]}})",
      R"({"files":{"a":[-1,2,"x"]}})",
      R"({"files":{"a":{"size":1}}})",
      R"({"files":[]})",
      R"({"files":{},"files":{}})",
      R"({"files":{}} x)",
      R"({"v":1,"files":{},"v":2})",
      R"([])",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_hash_cache(text)) << text;
  // A NUL ends the text for the lexer: what follows it would go unread.
  EXPECT_EQ(parse_hash_cache(std::string(R"({"files":{}})" "\0" R"(,"files":{}})", 25)).error().display(),
            "json: NUL byte at line 1 column 13");
  EXPECT_FALSE(parse_hash_cache(std::string(R"({"files":{"a\0":[1,2,"x"]}})", 26)));
}

// The form the cache is written in is read by a hand reader of its own, and anything outside that
// form by the general one: each document must read the same either way. A member the hand reader
// does not know ("x") sends a document to the general reader alone.
TEST(HashCacheFile, TheWrittenFormReadsAsAnyOtherDocument) {
  const std::string texts[] = {
      R"({"files":{}})",
      " { \"files\" : { \"a/b\" : [ 1 , 2 , \"x\" ] } } \t\r\n",
      R"({"files":{"a":[0,0,""],"b":[18446744073709551615,1,"y"]}})",
      R"({"files":{"a":[1,2,"x"],"a":[3,4,"y"]}})",
      "{\"files\":{\"\xC3\x9Cn\xC3\xAF/\xF0\x9F\x8E\xAE\":[1,2,\"x\"]}}",
      R"({"files":{"a\"q\u00e9":[1,2,"x\/"]}})",
      R"({"files":{"a":[18446744073709551616,1,"x"]}})",
      R"({"files":{"a":[01,1,"x"]}})",
      R"({"files":{"a":[1.0,1,"x"]}})",
      R"({"files":{"a":[1e3,1,"x"]}})",
      R"({"files":{"a":[-0,1,"x"]}})",
      "{\"files\":{\"\xC0\xAF\":[1,2,\"x\"]}}",
      "{\"files\":{\"\xED\xA0\x80\":[1,2,\"x\"]}}",
      "{\"files\":{\"a\tb\":[1,2,\"x\"]}}",
      R"({"files":{"a":[1,2,"x"],}})",
      R"({"files":{"a":[1,2,"x"]}}x)",
      R"({"files":{"a":[1,2,"x"]})",
      R"({"files":{"a":[1,2,"x"] "b":[1,2,"x"]}})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string general = text;
    // Turns {"files":{}} into {"x":0,"files":{}}; searching for the brace also copes with the text
    // that starts with a space.
    general.insert(general.find('{') + 1, R"("x":0,)");
    const auto a = parse_hash_cache(text), b = parse_hash_cache(general);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_EQ(*a, *b);
    }
  }
  // Agreement alone would also hold if both readers refused everything, so one document is checked
  // by value. The index is tied to the order of the list: it must name the text with the largest
  // 64-bit number.
  const auto read = parse_hash_cache(texts[2]);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->files.at("b"), (HashCacheEntry{UINT64_MAX, 1, "y"}));
}

TEST(HashCacheFile, SavedAndLoaded) {
  test::TempDir dir;
  const HashCache cache{{{"bin/game.exe", {5, 1700000000000000000, kEmptySha}}, {"Ünï \"q\"", {0, 0, ""}}}};

  EXPECT_EQ(save_hash_cache(dir.path(), cache).error().code, std::errc::no_such_file_or_directory);  // no .ulvo
  EXPECT_FALSE(fs::exists(dir / ".ulvo"));
  EXPECT_EQ(load_hash_cache(dir.path()), HashCache{});

  fs::create_directory(dir / ".ulvo");
  ASSERT_TRUE(save_hash_cache(dir.path(), cache));
  EXPECT_EQ(load_hash_cache(dir.path()), cache);
  EXPECT_FALSE(fs::exists(dir / ".ulvo" / "hashes.json.tmp"));
  EXPECT_EQ(test::read_file(dir / ".ulvo" / "hashes.json"), hash_cache_to_json(cache));
  EXPECT_EQ(hash_cache_to_json(HashCache{{{"a\tb", {1, 2, "x"}}}}), R"({"files":{"a\tb":[1,2,"x"]}})");

  // One malformed entry discards the whole cache, and loading reports no error.
  write(dir / ".ulvo" / "hashes.json", R"({"files":{"a":[1,2]}})");
  EXPECT_EQ(load_hash_cache(dir.path()), HashCache{});

  fs::rename(dir / ".ulvo" / "hashes.json", dir / "elsewhere.json");
  save_hash_cache(dir.path(), cache);
  // This rename replaces the malformed document with a valid one, so an empty result below can
  // only come from refusing the link, not from bad content.
  fs::rename(dir / ".ulvo" / "hashes.json", dir / "elsewhere.json");
  fs::create_symlink(dir / "elsewhere.json", dir / ".ulvo" / "hashes.json");
  EXPECT_EQ(load_hash_cache(dir.path()), HashCache{});  // not read through a link
}

// An installed game: two files, the program and a data file, with a cache that matches them.
struct InstalledGame {
  InstalledGame() {
    put("bin/game.exe", "MZ-program");
    put("data/level.pak", "level-bytes");
    m.format = 1;
    m.game = "demo";
    m.exe = "bin/game.exe";
    // The sizes must equal the byte counts written above, 10 and 11, or quick_check would fail
    // before any case changes something.
    m.files = {{"bin/game.exe", 10, sha256_hex("MZ-program"), 0}, {"data/level.pak", 11, sha256_hex("level-bytes"), 10}};
    m.chunks = {{std::string(64, 'c'), 0, 21, 30}};
    fs::create_directory(dir / ".ulvo");
    HashCache cache;
    // The time is read back through entry_info so that the cache holds it in the rounded form that
    // later checks compare with.
    for (const auto& f : m.files) cache.files[f.path] = {f.size, entry_info(dir.path(), f.path)->mtime_ns, f.sha256};
    save_hash_cache(dir.path(), cache);
  }
  // Always restores the same modification time, so a case that rewrites a file through this
  // changes its bytes or size but leaves no trace in the time. "MZ-evilone" has 10 bytes like the
  // original, so only reading the program can reveal it.
  void put(const std::string& rel, std::string_view bytes) {
    write(dir / rel, bytes);
    set_mtime(dir / rel, 1700000000, 500);
  }

  test::TempDir dir;
  Manifest m;
};

TEST(QuickCheck, AnswersFalseForEveryChange) {
  const std::pair<const char*, std::function<void(InstalledGame&)>> cases[] = {
      {"touched after the check", [](InstalledGame& t) { set_mtime(t.dir / "data/level.pak", 1700000001); }},
      {"program changed, cache still matching", [](InstalledGame& t) { t.put("bin/game.exe", "MZ-evilone"); }},
      {"missing file", [](InstalledGame& t) { fs::remove(t.dir / "data/level.pak"); }},
      {"other size", [](InstalledGame& t) { t.put("data/level.pak", "level-byte"); }},
      {"replaced by a folder",
       [](InstalledGame& t) {
         fs::remove(t.dir / "data/level.pak");
         fs::create_directory(t.dir / "data/level.pak");
       }},
      {"replaced by a link to an equal file",
       [](InstalledGame& t) {
         fs::rename(t.dir / "data/level.pak", t.dir / "copy.pak");
         // The target is resolved from data/, so ../copy.pak reaches the moved file. Its bytes,
         // size and time are unchanged; only the link itself gives it away.
         fs::create_symlink("../copy.pak", t.dir / "data/level.pak");
       }},
      {"folder on the way replaced by a link",
       [](InstalledGame& t) {
         fs::rename(t.dir / "data", t.dir / "real");
         fs::create_symlink("real", t.dir / "data");
       }},
      {"time before 1970",
       [](InstalledGame& t) {
         set_mtime(t.dir / "data/level.pak", -10);
         HashCache c = load_hash_cache(t.dir.path());
         // Both sides are now 0 and would compare equal, yet 0 means an unknown time and must not
         // count as a match.
         c.files["data/level.pak"].mtime_ns = 0;
         save_hash_cache(t.dir.path(), c);
       }},
      {"no cache entry",
       [](InstalledGame& t) {
         HashCache c = load_hash_cache(t.dir.path());
         c.files.erase("data/level.pak");
         save_hash_cache(t.dir.path(), c);
       }},
      {"cache holds another digest",
       [](InstalledGame& t) {
         HashCache c = load_hash_cache(t.dir.path());
         c.files["data/level.pak"].sha256 = kEmptySha;
         save_hash_cache(t.dir.path(), c);
       }},
      {"unreadable cache", [](InstalledGame& t) { write(t.dir / ".ulvo/hashes.json", "{"); }},
      {"unsafe manifest path", [](InstalledGame& t) { t.m.files[1].path = "../level.pak"; }},
  };
  for (const auto& [what, change] : cases) {
    InstalledGame fresh;
    // Proves that the untouched game passes, so the false below is due to the change alone. A
    // fresh install per case keeps one change from hiding another.
    ASSERT_TRUE(quick_check(fresh.dir.path(), fresh.m)) << what;
    change(fresh);
    EXPECT_FALSE(quick_check(fresh.dir.path(), fresh.m)) << what;
  }
}

}  // namespace
}  // namespace ulvo::core
