// The install pipeline's shared pieces: folder operations that never follow a link, the chunk
// decoder, and the state that the download phase hands to staging and commit.
#pragma once
#ifndef ULVO_CORE_INTERNAL
#error "core/src headers belong to the content store itself and its tests"
#endif

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// errno as an error code, and as the Io failure most file steps end with.
inline std::error_code last_error() { return {errno, std::generic_category()}; }
inline StoreError io(std::error_code ec) { return StoreError::io(ec); }
inline std::unexpected<StoreError> io_fail() { return store_fail(io(last_error())); }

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

  // Receives the decoded bytes in order, at their offset in the chunk.
  using Sink = std::function<StoreStatus(std::string_view bytes, std::uint64_t at)>;
  // The checks of decode() while the decoded bytes stream through a window to sink: a thread
  // holds only the compressed chunk and the decoder's own window. The sink sees bytes before the
  // chunk is found right (its hash is known only at the end); a sink that fails ends the
  // decoding with its error.
  StoreStatus stream(std::string_view compressed, const Chunk& c, const Sink& sink);
  // Decodes into out, whose memory is reused from chunk to chunk.
  StoreStatus decode(std::string_view compressed, const Chunk& c, std::string& out);

 private:
  template <class Out>
  StoreStatus run(std::string_view compressed, const Chunk& c, Out& out);

  // Decoded bytes handed on at a time: a few writes per chunk, little memory per thread.
  static constexpr std::size_t kStreamWindow = std::size_t{256} << 10;

  ZSTD_DCtx_s* ctx_;
  std::string window_;
};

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
  std::vector<char> good;  // per manifest file: already right on disk
  HashCache cache;         // entries of the good files, completed by the commit
  HashCache on_disk;       // the files as they are before the commit, whatever version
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

// One download: the needed chunks of one hash (validation allows repeats), fetched and decoded
// once; its progress counts every needed chunk that carries the hash.
struct Download {
  std::size_t chunk = 0;               // the first needed chunk with this hash
  std::vector<std::size_t> positions;  // of each needed chunk with it, in Stage::needed()
  std::uint64_t zbytes = 0;
};

// The files an install writes, assembled in .ulvo/stage straight from the chunks as they come
// in: each chunk is decoded once, on the thread that fetched it, and its bytes written into the
// files it holds. A file inside one chunk is hashed as it is written; a file of several chunks is
// hashed in stream order as its chunks land, read back by whichever thread lands the next one.
//
// A chunk whose every byte goes into the stage once (not repeated in the manifest, nothing of it
// in a file already good) is kept nowhere else: the stage is where a later attempt finds it
// again, reading its bytes back from the files and checking them against the chunk's hash. Any
// other chunk is kept in its chunk file.
class Stage {
 public:
  class Worker;

  // Makes .ulvo/stage ready for the files the plan did not find good: whatever else is in it
  // goes, what an earlier attempt wrote of them stays for recover(). The files of no bytes are
  // written here.
  static StoreResult<std::unique_ptr<Stage>> prepare(const InstallRun& run, const InstallPlan& plan);
  ~Stage();

  int fd() const { return stage_.get(); }
  // Ascending indices of the chunks that hold bytes of a file still to write.
  const std::vector<std::size_t>& needed() const { return needed_; }
  // The download's chunk is kept in the stage, not in a chunk file.
  bool kept_here(const Download& d) const { return d.positions.size() == 1 && whole_[d.positions[0]]; }

  // A chunk kept here that an earlier attempt staged whole: found when its bytes read back from
  // the files are the chunk; it has then landed as if placed.
  StoreStatus recover(Worker& w, const Download& d, bool& found);
  // Decodes one download's chunk and writes its bytes into the files. bad_chunk tells a chunk
  // that is not what the manifest says (its HashMismatch) from a failed write.
  StoreStatus place(Worker& w, std::string_view compressed, const Download& d, bool& bad_chunk);
  // After a placement: the files it finished are checked (HashMismatch with the file's path),
  // and those of several chunks hashed as far as their chunks have landed.
  StoreStatus landed(Worker& w, const Download& d);
  // Once every download has landed: the files to commit.
  StoreResult<Staged> finish() const;

 private:
  struct Target;
  struct Piece;
  struct Span;

  Stage(const InstallRun& run, UniqueFd stage);
  StoreStatus plan_targets(const InstallPlan& plan);
  StoreResult<int> span_fd(const Target& t, bool create);
  StoreStatus write_piece(Worker& w, std::size_t slot, const Piece& piece, std::string_view bytes, std::uint64_t at,
                          std::uint64_t chunk_offset);
  StoreStatus span_landed(Worker& w, const Target& t, std::size_t chunk);

  const InstallRun& run_;
  UniqueFd stage_;
  std::vector<Target> targets_;               // the files to write, in manifest order
  std::vector<std::size_t> needed_;
  std::vector<std::vector<Piece>> pieces_;    // by position in needed_
  std::vector<char> whole_;                   // by position: every byte of the chunk is a piece
  bool left_ = false;                         // an earlier attempt left files here
  std::vector<std::unique_ptr<Span>> spans_;  // the files of several chunks
  std::vector<HashCacheEntry> entries_;       // by manifest index: staged, reused or written
  std::unique_ptr<std::atomic<bool>[]> done_;  // by target
};

// What one thread keeps from chunk to chunk.
class Stage::Worker {
 private:
  friend class Stage;
  // A file inside one chunk, written and hashed; its verdict waits for the chunk's own check.
  struct Finished {
    std::size_t target = 0;
    bool right = false;
    HashCacheEntry entry;
  };
  // Per needed chunk of the download: the next of its pieces, and the file being written.
  struct Cursor {
    std::size_t piece = 0;
    UniqueFd fd;
    Sha256 sha;
  };
  ChunkDecoder decoder_;
  std::vector<Finished> finished_;
  std::vector<Cursor> cursors_;
  std::unique_ptr<char[]> readback_;
};

// Moves the staged files into place, the dropped ones aside and the new record in, and clears
// the work folders (commit.cpp).
StoreStatus commit_staged(const InstallRun& run, const InstallPlan& plan, int stage_fd, const Staged& staged);

// The first chunk whose end lies past pos (chunks ordered by offset), or chunks.size().
std::size_t chunk_at(const std::vector<Chunk>& chunks, std::uint64_t pos);

}  // namespace ulvo::core::detail
