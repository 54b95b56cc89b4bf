// File hashing and the per-game-folder hash cache (hashes.json in the .ulvo folder).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ulvo/core/fs.hpp"
#include "ulvo/core/manifest.hpp"

namespace ulvo::core {

// SHA-256 with a reusable running state (OpenSSL; SHA-NI where the CPU has it).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  std::string finish_hex();  // 64 lower-case hex digits; the state starts over afterwards

 private:
  struct State;
  std::unique_ptr<State> s_;
};

std::string sha256_hex(std::string_view bytes);

inline constexpr std::size_t kHashBufferBytes = 1048576;  // one 1 MiB read buffer per call

// Hashes the regular file rel below the game folder without following links, reading at most
// expected_size + 1 bytes: a longer file then shows as a mismatch and cannot hang or exhaust the
// program. Errors are the file layer's (callers make them StoreError Io). When cancel is given it
// is read before each 1 MiB read, and a raised flag ends the hashing with FsErrc::cancelled: a
// stop reaches the hashing of a 50 GiB file within a read.
FsResult<std::string> sha256_file(const std::filesystem::path& game_folder, const std::filesystem::path& rel,
                                  std::uint64_t expected_size, const std::atomic<bool>* cancel = nullptr);
FsResult<std::string> sha256_fd(int fd, std::uint64_t expected_size, const std::atomic<bool>* cancel = nullptr);

// A last-write time in 100 ns ticks since 1601-01-01 to the cache's unit, nanoseconds since
// 1970-01-01; 0 (unknown, never matches) for a time before 1970.
std::uint64_t filetime_to_unix_ns(std::int64_t filetime);
// A POSIX time through the same rule (truncated to the 100 ns ticks the rule counts in).
std::uint64_t unix_time_to_ns(std::int64_t seconds, std::uint32_t nanoseconds);

struct HashCacheEntry {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;  // 0: unknown, never matches
  std::string sha256;

  bool operator==(const HashCacheEntry&) const = default;
};

struct HashCache {
  std::unordered_map<std::string, HashCacheEntry> files;  // manifest path as written -> entry

  bool operator==(const HashCache&) const = default;
};

inline constexpr std::string_view kHashesFile = "hashes.json";

// Never fails: a missing, unreadable or malformed hashes.json is an empty cache.
HashCache load_hash_cache(const std::filesystem::path& game_folder);
// Replaces hashes.json through hashes.json.tmp (made fresh, whatever was planted at that name)
// and a rename, without forcing it to disk; the .ulvo folder is not created here (no .ulvo is an
// Io error, ENOENT). A failure leaves the previous hashes.json in place. Callers that may ignore
// the result (a lost cache only costs a rehash) say so with a (void) cast. A caller other than
// the store's own jobs holds the folder's lock (folder_lock.hpp) around its load and save.
StoreStatus save_hash_cache(const std::filesystem::path& game_folder, const HashCache& cache);
// save_hash_cache for a cache that drops the entries of files found bad or missing. When the save
// fails (a full disk), the hashes.json left in place must not go on vouching for one of those
// files: it is removed then, which needs no space, and only a failed removal is an error.
StoreStatus save_hash_cache_distrusting(const std::filesystem::path& game_folder, const HashCache& cache,
                                        const std::vector<std::string>& distrusted);

// Parsing and writing of the hashes.json document itself.
StoreResult<HashCache> parse_hash_cache(std::string_view bytes);
std::string hash_cache_to_json(const HashCache& cache);

// True when every file is present as a plain file of its size and unchanged since the cache
// recorded it, and the program file hashes right. Reads only metadata but for the program file.
// A caller that starts the program may hand it in open (program_fd): it opened the program
// through links that stay inside the game folder, where nothing of the store is written, and that
// open file is what is looked at and hashed in its place, so what was checked is what starts.
bool quick_check(const std::filesystem::path& game_folder, const Manifest& m, int program_fd = -1);

}  // namespace ulvo::core
