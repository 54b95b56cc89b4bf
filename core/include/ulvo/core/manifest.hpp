// A signed game version: the files of the game and the chunks that carry their bytes.
//
// The files, laid end to end in manifest order, form one byte stream; the chunks cut the same
// stream into consecutive pieces that cover it exactly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvo/core/error.hpp"

namespace ulvo::core {

inline constexpr std::uint32_t kManifestFormat = 1;
inline constexpr std::size_t kMaxEntries = 1000000;       // files, and separately chunks
inline constexpr std::uint64_t kMaxChunkSize = 16777216;  // 16 MiB uncompressed
inline constexpr std::uint64_t kMaxChunkOverhead = 65536; // zsize may exceed size by this much

struct FileEntry {
  std::string path;  // "/"-separated, relative to the game folder
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t offset = 0;

  bool operator==(const FileEntry&) const = default;
};

struct Chunk {
  std::string hash;  // SHA-256 of the uncompressed bytes; also the chunk's name
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t zsize = 0;

  bool operator==(const Chunk&) const = default;
};

struct Manifest {
  std::uint32_t format = 0;
  std::string game;
  std::string name;
  std::uint32_t version = 0;
  std::string exe;
  std::vector<std::string> args;
  std::vector<std::string> notes;
  std::string published;
  std::vector<FileEntry> files;
  std::vector<Chunk> chunks;

  bool operator==(const Manifest&) const = default;
};

// Reads the document event by event (no tree of the whole document is built) and validates it;
// a manifest is only ever handed out validated. Errors: Json, BadManifest, UnsafePath.
StoreResult<Manifest> parse_manifest(std::string_view bytes);

// The rules of a manifest, stopping at the first one broken. Errors: BadManifest, UnsafePath.
StoreStatus validate_manifest(const Manifest& m);

// Compact JSON, keys in field order; cannot fail (text that is not UTF-8 is written as U+FFFD).
std::string manifest_to_json(const Manifest& m);

// The game folder's metadata folder and the record of the installed version inside it.
inline constexpr std::string_view kMetaFolder = ".ulvo";
inline constexpr std::string_view kInstalledFile = "installed.json";
inline constexpr std::string_view kInstalledPrevFile = "installed.prev.json";

// Reads and parses a manifest record in the metadata folder (installed.json by default) without
// following links; none when it cannot be read, does not parse or does not validate.
std::optional<Manifest> read_installed(const std::filesystem::path& game_folder,
                                       std::string_view file = kInstalledFile);

// Writes manifest_to_json(m) to installed.json through installed.json.tmp and a rename, forced to
// disk before the rename. Errors: Io.
StoreStatus write_installed(const std::filesystem::path& game_folder, const Manifest& m);

}  // namespace ulvo::core
