// Assembly of the changed files in .ulvo/stage, their commit into the game folder, the removal of
// what the new version no longer has, and the record of the installed version.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>

#include "install_internal.hpp"
#include "ulvo/core/paths.hpp"

namespace ulvo::core::detail {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }
StoreError io(std::error_code ec) { return StoreError::io(ec); }
std::unexpected<StoreError> io_fail() { return store_fail(io(last_error())); }

// Writes a file through an 8192-byte buffer while hashing every byte written; a piece at least
// as large as the buffer goes straight to the file. Write-back starts every few MiB and at the
// end, so that the fsync finds little left to do.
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

  // Writes what is buffered and starts the write-back of the rest of the file.
  StoreStatus finish() {
    if (!buf_.empty()) {
      auto ok = put(buf_);
      buf_.clear();
      if (!ok) return ok;
    }
    ::sync_file_range(fd_, static_cast<off_t>(pushed_), 0, SYNC_FILE_RANGE_WRITE);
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

// Staged files are forced to disk in groups: on a journalling file system the first fsync of a
// group commits the new files of the whole group, so a group costs about one journal commit
// instead of one per file. Every staged file is still on disk before the commit moves any.
class SyncGroup {
 public:
  StoreStatus add(UniqueFd fd) {
    fds_.push_back(std::move(fd));
    return fds_.size() >= kGroup ? drain() : StoreStatus{};
  }

  StoreStatus drain() {
    StoreStatus result;
    for (UniqueFd& fd : fds_) {
      if (result && ::fsync(fd.get()) != 0) result = io_fail();
      if (::close(fd.release()) != 0 && result) result = io_fail();
    }
    fds_.clear();
    return result;
  }

 private:
  static constexpr std::size_t kGroup = 64;  // open files at a time, well below the usual limit
  std::vector<UniqueFd> fds_;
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

StoreStatus assemble_file(const InstallRun& run, int stage_fd, const std::filesystem::path& rel, const FileEntry& f,
                          ChunkSource& source, SyncGroup& sync) {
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
  if (out.digest() != f.sha256) return store_fail(StoreError::hash_mismatch(f.path));
  return sync.add(std::move(*fd));
}

// Assembles the files that are not good. Decoding and hashing a whole game on one thread takes
// several times as long as the download phase, so the files are cut into stretches of the stream
// that threads take in turn; each keeps its own decoded chunk, and a chunk at the seam of two
// stretches is decoded twice. The first error recorded wins, as in the download phase.
class Assembly {
 public:
  Assembly(const InstallRun& run, int stage_fd, const std::vector<std::size_t>& files)
      : run_(run), stage_fd_(stage_fd), files_(files) {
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
    // The calling thread takes its share too.
    const std::size_t threads = std::min<std::size_t>(stretches_.size(), kMaxAssemblyThreads);
    run_workers(threads, true, [this] { worker(); }, [this](StoreError e) { errors_.record(std::move(e)); });
    return errors_.take();
  }

 private:
  // Stretches of about this much of the stream: enough to keep the doubly decoded seams rare,
  // few enough for a game of a few hundred MiB to keep every thread busy.
  static constexpr std::uint64_t kStretchBytes = std::uint64_t{32} << 20;

  void worker() {
    ChunkSource source(run_);
    SyncGroup sync;
    while (!errors_.aborted()) {
      const std::size_t s = next_.fetch_add(1);
      if (s >= stretches_.size()) break;
      for (std::size_t k = stretches_[s].first; k < stretches_[s].second && !errors_.aborted(); ++k) {
        if (!assemble(files_[k], source, sync)) break;
      }
    }
    if (auto ok = sync.drain(); !ok) errors_.record(std::move(ok.error()));
  }

  bool assemble(std::size_t i, ChunkSource& source, SyncGroup& sync) {
    if (run_.cancel.load()) return record(StoreError::cancelled());
    const FileEntry& f = run_.m.files[i];
    auto rel = check_rel_path(f.path);
    if (!rel) return record(std::move(rel.error()));
    if (auto ok = assemble_file(run_, stage_fd_, *rel, f, source, sync); !ok) return record(std::move(ok.error()));
    return true;
  }

  bool record(StoreError e) { return errors_.record(std::move(e)); }

  const InstallRun& run_;
  const int stage_fd_;
  const std::vector<std::size_t>& files_;
  std::vector<std::pair<std::size_t, std::size_t>> stretches_;  // [first, last) into files_
  std::atomic<std::size_t> next_{0};
  FirstError errors_;
};

// The files not good, in manifest order: after a successful assembly, the files to commit.
StoreResult<std::vector<std::size_t>> assemble(InstallRun& run, const InstallPlan& plan, int stage_fd) {
  std::vector<std::size_t> written;
  for (std::size_t i = 0; i < run.m.files.size(); ++i)
    if (!plan.good[i]) written.push_back(i);
  Assembly assembly(run, stage_fd, written);
  if (auto ok = assembly.run(); !ok) return std::unexpected(ok.error());
  return written;
}

StoreStatus fsync_folder(int base_fd, const std::filesystem::path& rel) {
  auto fd = open_folder_readable(base_fd, rel);
  if (!fd) return store_fail(io(fd.error()));
  if (::fsync(fd->get()) != 0) return io_fail();
  return {};
}

// Moves the staged files into place. Each target's folders are reached without links, and a
// target that is a folder or a link is refused, so nothing is ever written through a link.
// Returns the folders it changed.
StoreResult<std::set<std::filesystem::path>> commit(InstallRun& run, InstallPlan& plan, int stage_fd,
                                                    const std::vector<std::size_t>& written) {
  std::set<std::filesystem::path> changed;
  for (std::size_t i : written) {
    const FileEntry& f = run.m.files[i];
    auto rel = check_rel_path(f.path);
    if (!rel) return std::unexpected(rel.error());
    auto parent = create_parents_no_links(run.root.get(), run.game_folder, *rel);
    if (!parent) return std::unexpected(parent.error());
    const std::string leaf = leaf_of(*rel);
    if (auto target = entry_info_at(parent->get(), leaf);
        target && (target->kind == EntryKind::Folder || target->kind == EntryKind::Link))
      return store_fail(StoreError::unsafe_path((run.game_folder / *rel).string() + ": not a plain file"));
    auto staged_parent = open_folder_at(stage_fd, rel->parent_path());
    if (!staged_parent) return store_fail(io(staged_parent.error()));
    if (::renameat(staged_parent->get(), leaf.c_str(), parent->get(), leaf.c_str()) != 0) return io_fail();
    changed.insert(rel->parent_path());
    if (auto now = entry_info_at(parent->get(), leaf); now && now->kind == EntryKind::File)
      plan.cache.files.insert_or_assign(f.path, HashCacheEntry{now->size, now->mtime_ns, f.sha256});
  }
  return changed;
}

// Removes the folders and their ancestors that are empty, deepest first; never the game folder.
void prune_empty_dirs(int root_fd, const std::vector<std::filesystem::path>& folders) {
  std::set<std::filesystem::path> candidates;
  for (std::filesystem::path p : folders) {
    for (; !p.empty(); p = p.parent_path()) candidates.insert(p);
  }
  std::vector<std::filesystem::path> order(candidates.begin(), candidates.end());
  auto depth = [](const std::filesystem::path& p) { return std::distance(p.begin(), p.end()); };
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) { return depth(a) > depth(b); });
  for (const auto& p : order) {
    // The folder's own parents are reached without links, and rmdir never follows the last name.
    auto parent = open_folder_at(root_fd, p.parent_path());
    if (parent) ::unlinkat(parent->get(), leaf_of(p).c_str(), AT_REMOVEDIR);
  }
}

// Deletes the files of the previous version that the new one does not name (in any letter case)
// and returns their folders for the pruning. A file is deleted only when every folder on its way
// is a real folder and it is neither a folder nor a link itself.
struct Dropped {
  std::vector<std::filesystem::path> folders;  // of every dropped path, for the pruning
  std::set<std::filesystem::path> deleted_in;  // where a file was deleted
};

Dropped remove_dropped(InstallRun& run, const Manifest& previous) {
  const auto keep = lowercase_path_set(run.m);
  Dropped out;
  for (const FileEntry& f : previous.files) {
    if (keep.contains(lower_key(f.path))) continue;
    auto rel = check_rel_path(f.path);
    if (!rel) continue;
    out.folders.push_back(rel->parent_path());
    auto parent = open_folder_at(run.root.get(), rel->parent_path());
    if (!parent) continue;
    const std::string leaf = leaf_of(*rel);
    auto info = entry_info_at(parent->get(), leaf);
    if (info && (info->kind == EntryKind::File || info->kind == EntryKind::Other) &&
        ::unlinkat(parent->get(), leaf.c_str(), 0) == 0)
      out.deleted_in.insert(rel->parent_path());
  }
  return out;
}

}  // namespace

StoreStatus stage_and_commit(InstallRun& run, InstallPlan& plan) {
  run.progress.report({run.total, run.total, run.items, run.items, ProgressPhase::Installing});

  // A stage left behind is rebuilt from scratch; a link in its place is removed itself.
  const std::string stage_name(kStageFolder);
  if (auto ok = remove_tree_at(run.meta.get(), stage_name); !ok) return store_fail(io(ok.error()));
  auto stage = own_folder_at(run.meta.get(), stage_name);
  if (!stage) return store_fail(io(stage.error()));

  auto written = assemble(run, plan, stage->get());
  if (!written) return std::unexpected(written.error());

  // From here on the call goes to the end: a half-done commit is worse than a late stop.
  const std::optional<Manifest> previous = read_previous_manifest(run.game_folder);
  if (auto rec = entry_info_at(run.meta.get(), std::string(kInstalledFile)); rec && rec->kind == EntryKind::File) {
    if (::renameat(run.meta.get(), std::string(kInstalledFile).c_str(), run.meta.get(),
                   std::string(kInstalledPrevFile).c_str()) != 0)
      return io_fail();
    // The old record must be out of the way for good before the first file is replaced.
    if (auto ok = fsync_folder(run.meta.get(), {}); !ok) return ok;
  }

  auto changed = commit(run, plan, stage->get(), *written);
  if (!changed) return std::unexpected(changed.error());
  // Every rename reaches the disk before the record says the new version is there.
  for (const auto& folder : *changed)
    if (auto ok = fsync_folder(run.root.get(), folder); !ok) return ok;
  if (previous) {
    const Dropped dropped = remove_dropped(run, *previous);
    prune_empty_dirs(run.root.get(), dropped.folders);
    // Best effort, as the deletions themselves: a file that comes back is only an extra file.
    for (const auto& folder : dropped.deleted_in) (void)fsync_folder(run.root.get(), folder);
  }

  save_hash_cache(run.game_folder, plan.cache);
  if (auto ok = write_installed(run.game_folder, run.m); !ok) return ok;
  if (auto ok = fsync_folder(run.meta.get(), {}); !ok) return ok;

  ::unlinkat(run.meta.get(), std::string(kInstalledPrevFile).c_str(), 0);
  (void)remove_tree_at(run.meta.get(), std::string(kChunksFolder));
  (void)remove_tree_at(run.meta.get(), stage_name);
  run.progress.report({run.total, run.total, run.items, run.items, ProgressPhase::Done});
  return {};
}

}  // namespace ulvo::core::detail
