// Installing, updating and repairing a game folder from a validated manifest: planning against the
// hash cache, chunk download through the caller's fetcher, assembly in a staging folder and a
// commit into the game folder that never writes or deletes through a link.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ulvo/core/error.hpp"
#include "ulvo/core/manifest.hpp"

namespace ulvo::core {

enum class ProgressPhase : std::uint8_t { Verifying = 0, Fetching = 1, Installing = 2, Done = 3 };

// One progress report. While installing, done/total count compressed chunk bytes and the items
// are the needed chunks; verification counts file bytes and files.
struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t done_items = 0;
  std::uint64_t total_items = 0;
  ProgressPhase phase = ProgressPhase::Verifying;

  bool operator==(const Progress&) const = default;
};

// Delivers a chunk's compressed bytes as the server sent them. Called from several download
// threads at once and may block for a whole download; the store checks what it returns.
// The game library's fetcher answers FetchFailed for a failed download and Cancelled when its
// job is stopped.
class ChunkFetcher {
 public:
  virtual ~ChunkFetcher() = default;
  virtual StoreResult<std::string> fetch(const Chunk& chunk) = 0;
};

// Receives progress from the calling thread and, concurrently, from the worker threads; reports
// from different threads may arrive out of order. Never fails.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void report(const Progress& progress) = 0;
};

// Owned by the caller, only read here.
using CancelFlag = std::atomic<bool>;

inline constexpr std::string_view kChunksFolder = "chunks";
inline constexpr std::string_view kStageFolder = "stage";
// What a commit moves out of the new version's way, kept until the record names the new version.
inline constexpr std::string_view kAsideFolder = "aside";
inline constexpr unsigned kMaxDownloadThreads = 4;

// The manifest exactly as the service sent it and its raw 64-byte detached signature, kept in the
// .ulvo folder as signed.json and signed.sig: what a later verify checks the installed version
// against.
struct SignedManifest {
  std::string_view bytes;
  std::span<const std::uint8_t> signature;
};
inline constexpr std::string_view kSignedFile = "signed.json";
inline constexpr std::string_view kSignatureFile = "signed.sig";

// Brings the game folder to the manifest's version. Blocks; its download threads have all ended
// when it returns. A failed or cancelled call leaves what it reached, and the next call goes on
// from there (completed chunks are reused, committed files are found good).
//
// It takes the folder's lock first (folder_lock.hpp), waiting while another writer holds it (a
// raised cancel flag ends the wait with Cancelled). Then, in this order: plan (hashes.json is saved
// as the files are, the installed version's entries kept), download and assembly in .ulvo/stage at
// once (each chunk decoded once, on the thread that fetched it, and kept for a later attempt in the
// stage itself when the files being written take all of it, else in a chunk file), a check of every
// target (a target that cannot be written fails here), the new hashes.json, signed pair (when
// given) and record written as "{name}.tmp", one syncfs of the folder's file system; then only
// renames: what stands in a new path's way moved to .ulvo/aside (an update may turn a file into a
// folder and back), the staged files moved into place (a folder the game folder lacks goes whole,
// an existing file is swapped into the stage), the dropped files moved aside (an emptied folder
// whole), the new hashes.json and signed pair swapped in, a second syncfs, and last installed.json
// renamed into place and its folder forced. A failure before that last rename undoes every rename.
// So installed.json names the old version with all its files in place until it names the new one
// with all of its own and its signed pair, a full disk included; after a power loss during the
// renames it names the old version while some files may be the new version's already, which the
// next call finishes.
// The cancel flag is read up to the commit, between chunks and between 1 MiB reads of a file being
// hashed, so a stop is seen within a second also in a file of many gigabytes.
StoreStatus install_manifest(const std::filesystem::path& game_folder, const Manifest& m, ChunkFetcher& fetcher,
                             ProgressSink& progress, const CancelFlag& cancel);
StoreStatus install_manifest(const std::filesystem::path& game_folder, const Manifest& m, ChunkFetcher& fetcher,
                             ProgressSink& progress, const CancelFlag& cancel, const SignedManifest& signed_manifest);

// The chunk's uncompressed bytes, checked against its size and hash; the decoder is never read
// past size + 1 bytes. Errors: BadManifest, HashMismatch ("{hash}" or "{hash}: {decoder error}").
StoreResult<std::string> decode_chunk(std::string_view compressed, const Chunk& chunk);

// The version installed before: installed.json, else installed.prev.json (left by a commit of an
// earlier release that stopped half way); none when neither reads and validates.
std::optional<Manifest> read_previous_manifest(const std::filesystem::path& game_folder);

// The manifest's paths under the full Unicode lower-case mapping, for comparisons where letter
// case does not count.
std::unordered_set<std::string> lowercase_path_set(const Manifest& m);

}  // namespace ulvo::core
