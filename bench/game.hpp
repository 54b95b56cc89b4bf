// The benchmarks' generated game: files of every size laid end to end, cut into real zstd chunks
// and listed in a validated manifest. The bytes are a function of the file and the position, so
// every run makes the same game and chunks can be made on several threads.
#pragma once

#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ulvo/core/hash.hpp"
#include "ulvo/core/manifest.hpp"

namespace ulvo::bench {

inline constexpr std::uint64_t kMiB = 1 << 20;
inline constexpr std::uint64_t kChunkSize = 4 * kMiB;  // the stream is cut into chunks of this size

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {  // splitmix64: fast, and good enough for test bytes
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// A file's bytes are a function of its index and position, in 4 KiB blocks, so that chunks can
// be made on several threads. Two files in five are incompressible (packed textures, audio),
// the rest compress to about half (4-bit symbols), as game data does.
inline void file_bytes(std::size_t file, std::uint64_t from, std::uint64_t to, char* out) {
  constexpr std::uint64_t kBlock = 4096;
  const bool packed = file % 5 < 2;
  for (std::uint64_t block = from / kBlock; block * kBlock < to; ++block) {
    alignas(8) unsigned char bytes[kBlock];
    Rng rng{file * 0x1000193ull + block * 0x100000001B3ull};
    for (std::uint64_t i = 0; i < kBlock; i += 8) {
      std::uint64_t v = rng.next();
      if (!packed) v = (v & 0x0F0F0F0F0F0F0F0Full) | 0x4040404040404040ull;
      std::memcpy(bytes + i, &v, 8);
    }
    const std::uint64_t a = std::max(from, block * kBlock), b = std::min(to, (block + 1) * kBlock);
    std::memcpy(out + (a - from), bytes + (a - block * kBlock), b - a);
  }
}

inline std::vector<std::uint64_t> file_sizes(std::size_t files, std::uint64_t total) {
  // Three in four are small (1 to 64 KiB), most of the rest medium (256 KiB to 4 MiB), and the
  // last few large ones take up what is left of the total.
  Rng rng{42};
  auto log_uniform = [&](double lo, double hi) {
    const double u = static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
    return static_cast<std::uint64_t>(lo * std::pow(hi / lo, u));
  };
  std::vector<std::uint64_t> sizes(files);
  const std::size_t large = std::max<std::size_t>(files / 40, 1);
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < files - large; ++i) {
    sizes[i] = i % 4 == 3 ? log_uniform(256 * 1024.0, 4.0 * kMiB) : log_uniform(1024.0, 64 * 1024.0);
    used += sizes[i];
  }
  if (used >= total) throw std::runtime_error("too many files for the size");
  for (std::size_t i = files - large; i < files; ++i) sizes[i] = (total - used) / large;
  sizes[files - 1] += (total - used) % large;
  // Mix the large ones in among the others.
  for (std::size_t i = files - 1; i > 0; --i) std::swap(sizes[i], sizes[rng.next() % (i + 1)]);
  return sizes;
}

struct LaidOut {
  std::string path;
  std::uint64_t size = 0;
};

// About 1 GiB in a few thousand files of every size, as a game ships.
inline std::vector<LaidOut> game_layout(std::size_t files, std::uint64_t total) {
  const auto sizes = file_sizes(files, total);
  std::vector<LaidOut> out;
  for (std::size_t i = 0; i < files; ++i) {
    out.push_back({i == 0 ? "bin/game.exe"
                          : "content/pack" + std::to_string(i % 16) + "/set" + std::to_string(i % 7) + "/item" +
                                std::to_string(i) + (i % 3 ? ".dat" : ".tex"),
                   sizes[i]});
  }
  return out;
}

struct Generated {
  core::Manifest m;
  std::string manifest_bytes;
  std::uint64_t largest_chunk = 0;  // the larger of its size and its compressed size
  std::string stream_sha256;        // of every file's bytes in stream order
};

// Receives each chunk's compressed bytes, from several threads at once.
using ChunkSink = std::function<void(const core::Chunk&, std::string compressed)>;

// Makes the game's chunks (handing each to `put`) and returns its manifest.
inline Generated generate_game(const std::vector<LaidOut>& layout, const ChunkSink& put,
                               std::uint64_t chunk_size = kChunkSize) {
  Generated g;
  core::Manifest& m = g.m;
  m.format = 1;
  m.game = "benchgame";
  m.name = "Bench Game";
  m.version = 1;
  m.published = "2024-01-01";
  const std::size_t files = layout.size();
  std::uint64_t offset = 0;
  for (const LaidOut& f : layout) {
    m.files.push_back({f.path, f.size, {}, offset});
    offset += f.size;
  }
  m.exe = m.files[0].path;

  const std::size_t n_chunks = (offset + chunk_size - 1) / chunk_size;
  m.chunks.resize(n_chunks);
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::string> raw(workers);
  std::size_t file_cursor = 0;
  core::Sha256 file_sha, stream_sha;
  std::uint64_t file_done = 0;
  for (std::size_t batch = 0; batch < n_chunks; batch += workers) {
    const std::size_t count = std::min<std::size_t>(workers, n_chunks - batch);
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < count; ++w) {
      threads.emplace_back([&, w] {
        const std::size_t k = batch + w;
        const std::uint64_t from = k * chunk_size, to = std::min(offset, from + chunk_size);
        std::string& bytes = raw[w];
        bytes.resize(to - from);
        auto it = std::partition_point(m.files.begin(), m.files.end(),
                                       [&](const core::FileEntry& f) { return f.offset + f.size <= from; });
        for (; it != m.files.end() && it->offset < to; ++it) {
          const std::uint64_t a = std::max(from, it->offset), b = std::min(to, it->offset + it->size);
          if (a < b) file_bytes(static_cast<std::size_t>(it - m.files.begin()), a - it->offset, b - it->offset,
                                bytes.data() + (a - from));
        }
        std::string z(ZSTD_compressBound(bytes.size()), '\0');
        const std::size_t zn = ZSTD_compress(z.data(), z.size(), bytes.data(), bytes.size(), 3);
        z.resize(zn);
        m.chunks[k] = {core::sha256_hex(bytes), from, bytes.size(), zn};
        put(m.chunks[k], std::move(z));
      });
    }
    for (auto& t : threads) t.join();
    // File digests in stream order.
    for (std::size_t w = 0; w < count; ++w) {
      std::string_view rest = raw[w];
      stream_sha.update(rest);
      while (!rest.empty() || (file_cursor < files && m.files[file_cursor].size == file_done)) {
        core::FileEntry& f = m.files[file_cursor];
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), f.size - file_done));
        file_sha.update(rest.substr(0, take));
        rest.remove_prefix(take);
        file_done += take;
        if (file_done == f.size) {
          f.sha256 = file_sha.finish_hex();
          file_done = 0;
          if (++file_cursor == files) break;
        }
      }
    }
  }
  for (const core::Chunk& c : m.chunks) g.largest_chunk = std::max({g.largest_chunk, c.size, c.zsize});
  if (auto ok = core::validate_manifest(m); !ok) throw std::runtime_error("generated manifest: " + ok.error().display());
  g.manifest_bytes = core::manifest_to_json(m);
  g.stream_sha256 = stream_sha.finish_hex();
  return g;
}

}  // namespace ulvo::bench
