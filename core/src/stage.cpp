// Assembly of the changed files in .ulvo/stage, before their commit (commit.cpp).
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "install_internal.hpp"
#include "ulvo/core/paths.hpp"

namespace ulvo::core::detail {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }
StoreError io(std::error_code ec) { return StoreError::io(ec); }
std::unexpected<StoreError> io_fail() { return store_fail(io(last_error())); }

// Writes a file through an 8192-byte buffer while hashing every byte written; a piece at least
// as large as the buffer goes straight to the file. Write-back starts every few MiB, so that the
// syncfs after the assembly finds little left to do and dirty pages never pile up.
class HashingWriter {
 public:
  explicit HashingWriter(int fd) : fd_(fd) { buf_.reserve(kBuffer); }

  StoreStatus write(std::string_view bytes) {
    sha_.update(bytes);
    if (buf_.size() + bytes.size() <= kBuffer) {
      buf_.append(bytes);
      return {};
    }
    if (!buf_.empty()) {
      auto ok = put(buf_);
      buf_.clear();
      if (!ok) return ok;
    }
    if (bytes.size() < kBuffer) {
      buf_.append(bytes);
      return {};
    }
    return put(bytes);
  }

  // Writes what is buffered. The tail of a file is left to the syncfs that follows the assembly:
  // starting its write-back here costs a disk request per file, which for a game of many small
  // files is most of the assembly's time.
  StoreStatus finish() {
    if (!buf_.empty()) {
      auto ok = put(buf_);
      buf_.clear();
      if (!ok) return ok;
    }
    return {};
  }

  std::string digest() { return sha_.finish_hex(); }

 private:
  static constexpr std::size_t kBuffer = 8192;
  static constexpr std::uint64_t kWriteBackStep = std::uint64_t{8} << 20;

  StoreStatus put(std::string_view bytes) {
    if (auto ok = write_all(fd_, bytes); !ok) return ok;
    written_ += bytes.size();
    if (written_ - pushed_ >= kWriteBackStep) {
      // Only starts the write-back; the fsync at the end still decides durability.
      ::sync_file_range(fd_, static_cast<off_t>(pushed_), static_cast<off_t>(written_ - pushed_),
                        SYNC_FILE_RANGE_WRITE);
      pushed_ = written_;
    }
    return {};
  }

  int fd_;
  std::string buf_;
  Sha256 sha_;
  std::uint64_t written_ = 0;
  std::uint64_t pushed_ = 0;
};

// The last decoded chunk, kept from file to file: files that share a chunk decode it once.
class ChunkSource {
 public:
  explicit ChunkSource(const InstallRun& run) : run_(run) {}

  StoreResult<std::string_view> get(std::size_t j) {
    const Chunk& c = run_.m.chunks[j];
    if (kept_ && (*kept_ == j || (run_.m.chunks[*kept_].hash == c.hash && run_.m.chunks[*kept_].size == c.size)))
      return std::string_view(bytes_);
    kept_.reset();
    if (auto read = read_chunk_file(run_.chunks.get(), c, compressed_); !read) return store_fail(io(read.error()));
    if (auto ok = decoder_.decode(compressed_, c, bytes_); !ok) return std::unexpected(ok.error());
    kept_ = j;
    return std::string_view(bytes_);
  }

 private:
  const InstallRun& run_;
  ChunkDecoder decoder_;
  std::optional<std::size_t> kept_;
  std::string compressed_;
  std::string bytes_;
};

// Writes one staged file and closes it; its bytes reach the disk with the one syncfs that follows
// the assembly, so each thread holds one staged file open at a time.
StoreStatus assemble_file(const InstallRun& run, int stage_fd, const std::filesystem::path& rel, const FileEntry& f,
                          ChunkSource& source, HashCacheEntry& staged) {
  const std::filesystem::path stage_shown =
      run.game_folder / std::string(kMetaFolder) / std::string(kStageFolder);
  auto parent = create_parents_no_links(stage_fd, stage_shown, rel);
  if (!parent) return std::unexpected(parent.error());
  // The program file gets the execute bits the platform needs to start it.
  const mode_t mode = f.path == run.m.exe ? 0755 : 0644;
  auto fd = create_file_at(parent->get(), leaf_of(rel), mode);
  if (!fd) return std::unexpected(std::move(fd.error()));

  HashingWriter out(fd->get());
  std::uint64_t pos = f.offset;
  const std::uint64_t end = f.offset + f.size;
  while (pos < end) {
    // A stop reaches a file of many gigabytes between its chunks, not only between files.
    if (run.cancel.load()) return store_fail(StoreError::cancelled());
    const std::size_t j = chunk_at(run.m.chunks, pos);
    if (j == run.m.chunks.size()) return store_fail(StoreError::bad_manifest("file past last chunk"));
    const Chunk& c = run.m.chunks[j];
    auto bytes = source.get(j);
    if (!bytes) return std::unexpected(bytes.error());
    const std::uint64_t from = pos - c.offset;
    const std::uint64_t to = std::min(end, c.offset + c.size) - c.offset;
    if (auto ok = out.write(bytes->substr(from, to - from)); !ok) return ok;
    pos = c.offset + to;
  }
  if (auto ok = out.finish(); !ok) return ok;
  // A rename keeps the file's time, so what the staged file shows now is what the cache records.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return io_fail();
  if (::close(fd->release()) != 0) return io_fail();
  if (out.digest() != f.sha256) return store_fail(StoreError::hash_mismatch(f.path));
  staged = {static_cast<std::uint64_t>(st.st_size),
            unix_time_to_ns(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)), f.sha256};
  return {};
}

// Assembles the files that are not good. Decoding and hashing a whole game on one thread takes
// several times as long as the download phase, so the files are cut into stretches of the stream
// that threads take in turn; each keeps its own decoded chunk, and a chunk at the seam of two
// stretches is decoded twice. The first error recorded wins, as in the download phase.
class Assembly {
 public:
  Assembly(const InstallRun& run, int stage_fd, const std::vector<std::size_t>& files,
           std::vector<HashCacheEntry>& staged)
      : run_(run), stage_fd_(stage_fd), files_(files), staged_(staged) {
    std::uint64_t start = 0;
    for (std::size_t k = 0; k < files_.size(); ++k) {
      const std::uint64_t at = run_.m.files[files_[k]].offset;
      if (k == 0 || at - start >= kStretchBytes) {
        stretches_.push_back({k, k});
        start = at;
      }
      stretches_.back().second = k + 1;
    }
  }

  StoreStatus run() {
    // Each thread holds one chunk as read and as decoded; together they stay within the budget,
    // so a game cut into 16 MiB chunks assembles on two threads. The calling thread takes its
    // share too.
    std::uint64_t largest = 1;
    for (const Chunk& c : run_.m.chunks) largest = std::max(largest, c.size);
    const std::size_t by_memory = std::max<std::uint64_t>(1, kAssemblyMemory / (2 * largest));
    const std::size_t threads = std::min<std::size_t>({stretches_.size(), kMaxAssemblyThreads, by_memory});
    run_workers(threads, true, [this] { worker(); }, [this](StoreError e) { errors_.record(std::move(e)); });
    return errors_.take();
  }

 private:
  // Stretches of about this much of the stream: enough to keep the doubly decoded seams rare,
  // few enough for a game of a few hundred MiB to keep every thread busy.
  static constexpr std::uint64_t kStretchBytes = std::uint64_t{32} << 20;
  // What the assembly threads may hold of chunks at once: four chunks of 4 MiB, read and decoded,
  // as much as the download threads hold of 16 MiB chunks.
  static constexpr std::uint64_t kAssemblyMemory = std::uint64_t{64} << 20;

  void worker() {
    ChunkSource source(run_);
    while (!errors_.aborted()) {
      const std::size_t s = next_.fetch_add(1);
      if (s >= stretches_.size()) break;
      for (std::size_t k = stretches_[s].first; k < stretches_[s].second && !errors_.aborted(); ++k) {
        if (!assemble(files_[k], source)) break;
      }
    }
  }

  bool assemble(std::size_t i, ChunkSource& source) {
    if (run_.cancel.load()) return record(StoreError::cancelled());
    const FileEntry& f = run_.m.files[i];
    auto rel = check_rel_path(f.path);
    if (!rel) return record(std::move(rel.error()));
    if (auto ok = assemble_file(run_, stage_fd_, *rel, f, source, staged_[i]); !ok) return record(std::move(ok.error()));
    return true;
  }

  bool record(StoreError e) { return errors_.record(std::move(e)); }

  const InstallRun& run_;
  const int stage_fd_;
  const std::vector<std::size_t>& files_;
  std::vector<HashCacheEntry>& staged_;  // by manifest index; each thread writes its own files
  std::vector<std::pair<std::size_t, std::size_t>> stretches_;  // [first, last) into files_
  std::atomic<std::size_t> next_{0};
  FirstError errors_;
};

StoreResult<Staged> assemble(InstallRun& run, const InstallPlan& plan, int stage_fd) {
  Staged out;
  for (std::size_t i = 0; i < run.m.files.size(); ++i)
    if (!plan.good[i]) out.written.push_back(i);
  out.entries.resize(run.m.files.size());
  Assembly assembly(run, stage_fd, out.written, out.entries);
  if (auto ok = assembly.run(); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace

StoreStatus stage_and_commit(InstallRun& run, const InstallPlan& plan) {
  run.progress.report({run.total, run.total, run.items, run.items, ProgressPhase::Installing});

  // A stage left behind is rebuilt from scratch; a link in its place is removed itself.
  const std::string stage_name(kStageFolder);
  if (auto ok = remove_tree_at(run.meta.get(), stage_name); !ok) return store_fail(io(ok.error()));
  auto stage = own_folder_at(run.meta.get(), stage_name, Planted::Replace);
  if (!stage) return store_fail(io(stage.error()));

  auto staged = assemble(run, plan, stage->get());
  if (!staged) return std::unexpected(staged.error());
  return commit_staged(run, plan, stage->get(), *staged);
}

}  // namespace ulvo::core::detail
