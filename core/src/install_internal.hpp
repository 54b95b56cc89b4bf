// The install pipeline's shared pieces: folder operations that never follow a link, the chunk
// decoder, and the state that the download phase hands to staging and commit.
#pragma once
#ifndef ULVO_CORE_INTERNAL
#error "core/src headers belong to the content store itself and its tests"
#endif

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvo/core/error.hpp"
#include "ulvo/core/fs.hpp"
#include "ulvo/core/hash.hpp"
#include "ulvo/core/install.hpp"
#include "ulvo/core/manifest.hpp"

struct ZSTD_DCtx_s;

namespace ulvo::core::detail {

// ---- folders and files below a folder descriptor, never through a link ----------------------

std::string leaf_of(const std::filesystem::path& rel);

// Makes name below parent_fd a real folder and opens it (O_PATH). A link found there, dangling
// or not, is removed itself (never its target) and a folder made in its place, so a planted link
// neither blocks every later install nor redirects our writes. With Planted::Replace, a file,
// FIFO or device at the name goes too: for the work folders, whose names are ours alone.
enum class Planted : std::uint8_t { Refuse, Replace };
FsResult<UniqueFd> own_folder_at(int parent_fd, const std::string& name, Planted planted = Planted::Refuse);

// Makes every folder between base and rel's parent exist as a real folder and opens that parent.
// A link (or mount point) on the way is UnsafePath "{path}: link inside install folder"; a file
// is Io "{path} is not a folder"; shown is base as the messages write it.
StoreResult<UniqueFd> create_parents_no_links(int base_fd, const std::filesystem::path& shown,
                                              const std::filesystem::path& rel);

// Opens a folder reached without links for reading its entries or forcing it to disk.
FsResult<UniqueFd> open_folder_readable(int base_fd, const std::filesystem::path& rel);

// Creates the regular file name below folder_fd for writing, replacing whatever stood there
// (create_new_file_at); failures are Io.
StoreResult<UniqueFd> create_file_at(int folder_fd, const std::string& name, mode_t mode);

// write() until everything is written; a write that makes no progress is an Io error.
StoreStatus write_all(int fd, std::string_view bytes);

// ---- chunks -------------------------------------------------------------------------------------

// The longest compressed chunk accepted: what validation allows for zsize. A chunk file is read
// up to one byte past it, so a damaged or planted file cannot grow our memory.
inline std::uint64_t max_compressed(const Chunk& c) { return c.size + kMaxChunkOverhead; }

// Reads the chunk file named by the chunk's hash into out (its memory reused), without following
// a link and never past max_compressed(c) + 1 bytes.
FsResult<void> read_chunk_file(int chunks_fd, const Chunk& c, std::string& out);

// One zstd decoder, reused from chunk to chunk by one thread.
class ChunkDecoder {
 public:
  ChunkDecoder();
  ~ChunkDecoder();
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // The checks of decode() without keeping the decoded bytes: the output is hashed as it
  // streams through a small buffer, so a download thread holds only the compressed chunk and the
  // decoder's window.
  StoreStatus check(std::string_view compressed, const Chunk& c);
  // Decodes into out, whose memory is reused from chunk to chunk.
  StoreStatus decode(std::string_view compressed, const Chunk& c, std::string& out);

 private:
  template <class Out>
  StoreStatus run(std::string_view compressed, const Chunk& c, Out& out);

  ZSTD_DCtx_s* ctx_;
  std::string window_;
};

// Assembly runs on up to this many threads, each on its own stretch of the stream.
inline constexpr unsigned kMaxAssemblyThreads = 4;

// ---- phases on several threads -------------------------------------------------------------

// The error slot of a phase that runs on several threads: the first error recorded wins, and the
// abort flag goes up only once the slot holds it.
class FirstError {
 public:
  bool record(StoreError e);  // false, so that the recording thread can stop with it
  bool aborted() const { return abort_.load(); }
  StoreStatus take();

 private:
  std::mutex mutex_;
  std::optional<StoreError> error_;
  std::atomic<bool> abort_{false};
};

// Inside a catch block: the Io error the exception in flight stands for.
StoreError current_exception_error();

// Runs work on the given number of threads, the calling thread among them when caller_works,
// and joins them all before it returns. An exception leaving work, or a thread that cannot be
// started, goes to fail as an Io error.
void run_workers(std::size_t threads, bool caller_works, const std::function<void()>& work,
                 const std::function<void(StoreError)>& fail);

// ---- one install call ---------------------------------------------------------------------------

struct InstallPlan {
  std::vector<char> good;           // per manifest file: already right on disk
  std::vector<std::size_t> needed;  // ascending chunk indices holding bytes of a file not good
  HashCache cache;                  // entries of the good files, completed by the commit
  HashCache on_disk;                // the files as they are before the commit, whatever version
};

struct InstallRun {
  const std::filesystem::path& game_folder;
  const Manifest& m;
  ProgressSink& progress;
  const CancelFlag& cancel;
  const SignedManifest* signed_manifest = nullptr;  // written beside the record when given
  UniqueFd root;    // the game folder, opened once: every path below is resolved from it
  UniqueFd meta;    // .ulvo
  UniqueFd chunks;  // .ulvo/chunks
  UniqueFd sync;    // .ulvo opened for reading before anything is written: syncfs reports on it
  std::uint64_t total = 0;  // T: compressed bytes of the needed chunks
  std::uint64_t items = 0;  // n: needed chunks
};

// The files not good, in manifest order, and the size and time of each as staged: after a
// successful assembly, the files to commit.
struct Staged {
  std::vector<std::size_t> written;
  std::vector<HashCacheEntry> entries;  // by manifest index
};

// Assembly in stage, then the commit.
StoreStatus stage_and_commit(InstallRun& run, const InstallPlan& plan);

// Moves the staged files into place, the dropped ones aside and the new record in, and clears
// the work folders (commit.cpp).
StoreStatus commit_staged(const InstallRun& run, const InstallPlan& plan, int stage_fd, const Staged& staged);

// The first chunk whose end lies past pos (chunks ordered by offset), or chunks.size().
std::size_t chunk_at(const std::vector<Chunk>& chunks, std::uint64_t pos);

}  // namespace ulvo::core::detail
