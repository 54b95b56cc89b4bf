// Assembly of the changed files in .ulvo/stage, their commit into the game folder, the removal of
// what the new version no longer has, and the record of the installed version.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
// as large as the buffer goes straight to the file. Write-back is started every few MiB so that
// the closing fsync finds little left to do.
class HashingWriter {
 public:
  explicit HashingWriter(int fd) : fd_(fd) { buf_.reserve(kBuffer); }

  StoreStatus write(std::string_view bytes) {
    sha_.update(bytes);
    if (buf_.size() + bytes.size() <= kBuffer) {
      buf_.append(bytes);
      return {};
    }
    if (auto ok = flush(); !ok) return ok;
    if (bytes.size() < kBuffer) {
      buf_.append(bytes);
      return {};
    }
    return put(bytes);
  }

  StoreStatus flush() {
    if (buf_.empty()) return {};
    auto ok = put(buf_);
    buf_.clear();
    return ok;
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
    bytes_.clear();
    bytes_.shrink_to_fit();
    auto fd = open_file_at(run_.chunks.get(), c.hash);
    if (!fd) return store_fail(io(fd.error()));
    auto compressed = read_limited(fd->get(), max_compressed(c) + 1);
    if (!compressed) return store_fail(io(compressed.error()));
    auto decoded = decoder_.decode(*compressed, c);
    if (!decoded) return std::unexpected(decoded.error());
    bytes_ = std::move(*decoded);
    kept_ = j;
    return std::string_view(bytes_);
  }

 private:
  const InstallRun& run_;
  ChunkDecoder decoder_;
  std::optional<std::size_t> kept_;
  std::string bytes_;
};

StoreStatus assemble_file(const InstallRun& run, int stage_fd, const std::filesystem::path& rel, const FileEntry& f,
                          ChunkSource& source) {
  const std::filesystem::path stage_shown =
      run.game_folder / std::string(kMetaFolder) / std::string(kStageFolder);
  auto parent = create_parents_no_links(stage_fd, stage_shown, rel);
  if (!parent) return std::unexpected(parent.error());
  // The program file gets the execute bits the platform needs to start it.
  const mode_t mode = f.path == run.m.exe ? 0755 : 0644;
  UniqueFd fd(::openat(parent->get(), leaf_of(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return io_fail();

  HashingWriter out(fd.get());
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
  if (auto ok = out.flush(); !ok) return ok;
  if (::fsync(fd.get()) != 0) return io_fail();
  if (::close(fd.release()) != 0) return io_fail();
  if (out.digest() != f.sha256) return store_fail(StoreError::hash_mismatch(f.path));
  return {};
}

StoreResult<std::vector<std::size_t>> assemble(InstallRun& run, const InstallPlan& plan, int stage_fd) {
  std::vector<std::size_t> written;
  ChunkSource source(run);
  for (std::size_t i = 0; i < run.m.files.size(); ++i) {
    if (plan.good[i]) continue;
    if (run.cancel.load()) return store_fail(StoreError::cancelled());
    const FileEntry& f = run.m.files[i];
    auto rel = check_rel_path(f.path);
    if (!rel) return std::unexpected(rel.error());
    if (auto ok = assemble_file(run, stage_fd, *rel, f, source); !ok) return std::unexpected(ok.error());
    written.push_back(i);
  }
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
