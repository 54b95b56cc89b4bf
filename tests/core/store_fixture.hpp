// Games built in memory for the content store's tests: files cut into real zstd chunks, a
// fetcher that serves them (and can be told to misbehave), a progress recorder and small disk
// helpers.
#pragma once

#include <gtest/gtest.h>
#include <zstd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "ulvo/core/fs.hpp"
#include "ulvo/core/hash.hpp"
#include "ulvo/core/install.hpp"
#include "ulvo/core/manifest.hpp"
#include "ulvo/core/verify.hpp"

namespace ulvo::core {

// Readable failure messages for the store's records.
inline void PrintTo(const StoreError& e, std::ostream* os) { *os << e.display(); }
inline void PrintTo(const Progress& p, std::ostream* os) {
  *os << "{" << p.done << "/" << p.total << ", " << p.done_items << "/" << p.total_items << ", phase "
      << static_cast<int>(p.phase) << "}";
}
inline void PrintTo(const VerifyReport& r, std::ostream* os) {
  *os << "bad " << ::testing::PrintToString(r.bad) << ", missing " << ::testing::PrintToString(r.missing)
      << ", extra " << ::testing::PrintToString(r.extra);
}

}  // namespace ulvo::core

namespace ulvo::core::test {

namespace fs = std::filesystem;

struct GameFile {
  std::string path;
  std::string bytes;
};

inline std::string zstd_compress(std::string_view raw, int level = 1) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  out.resize(n);
  return out;
}

// A game version: its manifest and the compressed bytes of every chunk by hash.
struct Game {
  Manifest m;
  std::map<std::string, std::string> compressed;
  std::map<std::string, std::string> raw;  // uncompressed bytes by hash

  const FileEntry& file(std::string_view path) const {
    return *std::find_if(m.files.begin(), m.files.end(), [&](const FileEntry& f) { return f.path == path; });
  }
  // Hashes of the chunks that carry bytes of the file.
  std::vector<std::string> chunks_of(std::string_view path) const {
    const FileEntry& f = file(path);
    std::vector<std::string> out;
    for (const Chunk& c : m.chunks)
      if (c.offset < f.offset + f.size && c.offset + c.size > f.offset) out.push_back(c.hash);
    return out;
  }
};

// The files laid end to end, cut every chunk_size bytes.
inline Game make_game(const std::vector<GameFile>& files, std::size_t chunk_size = 16, std::uint32_t version = 1) {
  Game g;
  g.m.format = 1;
  g.m.game = "testgame";
  g.m.name = "Test Game";
  g.m.version = version;
  g.m.exe = files.front().path;
  g.m.published = "2024-01-01";
  std::string stream;
  for (const GameFile& f : files) {
    g.m.files.push_back({f.path, f.bytes.size(), sha256_hex(f.bytes), stream.size()});
    stream += f.bytes;
  }
  for (std::size_t off = 0; off < stream.size(); off += chunk_size) {
    const std::string raw = stream.substr(off, chunk_size);
    const std::string z = zstd_compress(raw);
    Chunk c{sha256_hex(raw), off, raw.size(), z.size()};
    g.compressed[c.hash] = z;
    g.raw[c.hash] = raw;
    g.m.chunks.push_back(std::move(c));
  }
  return g;
}

// Serves the chunks of one or more games; records what was asked for. A hook may answer instead.
class MapFetcher : public ChunkFetcher {
 public:
  explicit MapFetcher(const Game& g) { add(g); }
  void add(const Game& g) { chunks_.insert(g.compressed.begin(), g.compressed.end()); }

  StoreResult<std::string> fetch(const Chunk& c) override {
    {
      std::lock_guard lock(mu_);
      asked_.push_back(c.hash);
    }
    if (hook) {
      if (auto answer = hook(c)) return *answer;
    }
    auto it = chunks_.find(c.hash);
    if (it == chunks_.end()) return std::unexpected(StoreError::fetch_failed("no such chunk"));
    return it->second;
  }

  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  const std::string& bytes_of(const std::string& hash) const { return chunks_.at(hash); }

  std::function<std::optional<StoreResult<std::string>>(const Chunk&)> hook;

 private:
  std::map<std::string, std::string> chunks_;
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

class ProgressLog : public ProgressSink {
 public:
  void report(const Progress& p) override {
    {
      std::lock_guard lock(mu_);
      log_.push_back(p);
    }
    if (hook) hook(p);
  }
  std::vector<Progress> all() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::function<void(const Progress&)> hook;

 private:
  mutable std::mutex mu_;
  std::vector<Progress> log_;
};

inline void put_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_all(const fs::path& p) { return ulvo::test::read_file(p); }

inline ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every entry below root (relative, "/"-separated, sorted) with its kind and, for files, content.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) out[rel] = "link -> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "dir";
    else out[rel] = "file: " + read_all(it->path());
  }
  return out;
}

// The game's files on disk (the .ulvo folder left out), as snapshot() writes them.
inline std::map<std::string, std::string> game_files(const fs::path& root) {
  auto all = snapshot(root);
  std::erase_if(all, [](const auto& kv) { return kv.first == ".ulvo" || kv.first.starts_with(".ulvo/"); });
  return all;
}

// What a game folder holding exactly the game's files looks like to game_files().
inline std::map<std::string, std::string> expected_files(const std::vector<GameFile>& files) {
  std::map<std::string, std::string> out;
  for (const GameFile& f : files) {
    out[f.path] = "file: " + f.bytes;
    for (fs::path p = fs::path(f.path).parent_path(); !p.empty(); p = p.parent_path()) out[p.generic_string()] = "dir";
  }
  return out;
}

inline std::vector<std::string> meta_entries(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root / ".ulvo")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The hash cache holds exactly the manifest's files, each as it is on disk now.
inline void expect_cache_matches(const fs::path& dir, const Manifest& m) {
  const HashCache cache = load_hash_cache(dir);
  EXPECT_EQ(cache.files.size(), m.files.size());
  for (const FileEntry& f : m.files) {
    auto it = cache.files.find(f.path);
    ASSERT_NE(it, cache.files.end()) << f.path;
    EXPECT_EQ(it->second.size, f.size) << f.path;
    EXPECT_EQ(it->second.sha256, f.sha256) << f.path;
    EXPECT_NE(it->second.mtime_ns, 0u) << f.path;
    EXPECT_EQ(it->second.mtime_ns, entry_info(dir, f.path)->mtime_ns) << f.path;
  }
}

// The chunks an install of m into dir finds kept by an earlier attempt and does not fetch again:
// those whose chunk file decodes to them, and those whose every byte the stage holds (each
// file's bytes at its place), by hash.
inline std::set<std::string> stored_chunks(const fs::path& dir, const Manifest& m) {
  std::set<std::string> out;
  const fs::path stage = dir / ".ulvo/stage";
  for (const Chunk& c : m.chunks) {
    const fs::path file = dir / ".ulvo/chunks" / c.hash;
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(file, ec)) && decode_chunk(read_all(file), c)) {
      out.insert(c.hash);
      continue;
    }
    std::string bytes;
    for (const FileEntry& f : m.files) {
      const std::uint64_t from = std::max(f.offset, c.offset), to = std::min(f.offset + f.size, c.offset + c.size);
      if (from >= to) continue;
      if (!fs::is_regular_file(fs::symlink_status(stage / f.path, ec))) break;
      const std::string staged = read_all(stage / f.path);
      if (staged.size() < to - f.offset) break;
      bytes += staged.substr(from - f.offset, to - from);
    }
    if (bytes.size() == c.size && sha256_hex(bytes) == c.hash) out.insert(c.hash);
  }
  return out;
}

inline StoreStatus install(const fs::path& dir, const Game& g, MapFetcher& fetcher) {
  ProgressLog log;
  CancelFlag cancel{false};
  return install_manifest(dir, g.m, fetcher, log, cancel);
}

inline std::string error_text(const StoreStatus& s) { return s ? "success" : s.error().display(); }

}  // namespace ulvo::core::test
