// Assembly of the changed files in .ulvo/stage, their commit into the game folder, the removal of
// what the new version no longer has, and the record of the installed version.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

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

// The files not good, in manifest order, and the size and time of each as staged: after a
// successful assembly, the files to commit.
struct Staged {
  std::vector<std::size_t> written;
  std::vector<HashCacheEntry> entries;  // by manifest index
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

StoreStatus fsync_folder(int base_fd, const std::filesystem::path& rel) {
  auto fd = open_folder_readable(base_fd, rel);
  if (!fd) return store_fail(io(fd.error()));
  if (::fsync(fd->get()) != 0) return io_fail();
  return {};
}

// Forces everything written to the game folder's file system so far: the staged files before the
// commit, and after it every folder the commit created or changed. Forcing 200,000 small files
// one by one costs ten times writing them; one syncfs commits them together, and its error
// report covers every write since run.sync was opened (before the first byte was written).
StoreStatus sync_file_system(const InstallRun& run) {
  if (::syncfs(run.sync.get()) != 0) return io_fail();
  return {};
}

// The lower-cased paths of the previous version that the new one no longer has: files the commit
// deletes, and so may delete first where they stand in a new file's way.
std::unordered_set<std::string> dropped_paths(const Manifest& m, const std::optional<Manifest>& previous) {
  std::unordered_set<std::string> out;
  if (!previous) return out;
  const auto keep = lowercase_path_set(m);
  for (const FileEntry& f : previous->files) {
    std::string key = lower_key(f.path);
    if (!keep.contains(key)) out.insert(std::move(key));
  }
  return out;
}

// What stands in the way of the new files and goes before them: a dropped file where a new path
// needs a folder (data/x -> data/x/y.bin), and a folder holding nothing but dropped files where a
// new file goes (data/x/y.bin -> data/x).
struct Clearing {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders;
  // Every folder on the way to a new file as judged: a folder, or missing (also once cleared).
  std::map<std::filesystem::path, EntryKind> on_the_way;
};

std::string key_of(const std::filesystem::path& rel) { return lower_key(rel.generic_string()); }

// True when the folder rel holds at least one dropped file and nothing else but folders.
bool holds_only_dropped(int root_fd, const std::filesystem::path& rel, const std::unordered_set<std::string>& dropped,
                        std::size_t& files) {
  auto fd = open_folder_readable(root_fd, rel);
  if (!fd) return false;
  auto look = open_folder_at(fd->get(), {});
  if (!look) return false;
  DIR* dir = ::fdopendir(fd->release());
  if (!dir) return false;
  bool only = true;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    auto info = entry_info_at(look->get(), name);
    if (info && info->kind == EntryKind::Folder) {
      only = holds_only_dropped(root_fd, rel / name, dropped, files);
    } else if (info && (info->kind == EntryKind::File || info->kind == EntryKind::Other) &&
               dropped.contains(key_of(rel / name))) {
      ++files;
    } else {
      only = false;
    }
    if (!only) break;
  }
  ::closedir(dir);
  return only;
}

// Checks every target before anything moves, so that an update that cannot be committed stops
// while installed.json still names the version on disk. The errors are those of the commit itself.
StoreResult<Clearing> check_targets(const InstallRun& run, const std::vector<std::size_t>& written,
                                    const std::unordered_set<std::string>& dropped) {
  Clearing clearing;
  auto& folders = clearing.on_the_way;  // each folder on the way, judged once
  EntryInfoReader reader(run.root.get());
  for (std::size_t i : written) {
    auto rel = check_rel_path(run.m.files[i].path);
    if (!rel) return std::unexpected(rel.error());
    bool parents_exist = true;
    std::filesystem::path so_far;
    for (const auto& part : rel->parent_path()) {
      so_far /= part;
      auto [at, fresh] = folders.try_emplace(so_far, EntryKind::Missing);
      if (fresh && parents_exist) {
        auto info = entry_info_at(run.root.get(), so_far);
        if (!info) return store_fail(io(info.error()));
        at->second = info->kind;
        const std::string shown = (run.game_folder / so_far).string();
        switch (info->kind) {
          case EntryKind::Link: return store_fail(StoreError::unsafe_path(shown + ": link inside install folder"));
          case EntryKind::File:
          case EntryKind::Other:
            if (!dropped.contains(key_of(so_far))) return store_fail(StoreError::io(shown + " is not a folder"));
            clearing.files.push_back(so_far);
            at->second = EntryKind::Missing;
            break;
          default: break;
        }
      }
      parents_exist = parents_exist && at->second == EntryKind::Folder;
    }
    if (!parents_exist) continue;
    auto target = reader.info(*rel);
    if (!target) return store_fail(io(target.error()));
    if (target->kind != EntryKind::Folder && target->kind != EntryKind::Link) continue;
    std::size_t files = 0;
    if (target->kind == EntryKind::Folder && holds_only_dropped(run.root.get(), *rel, dropped, files) && files > 0) {
      clearing.folders.push_back(*rel);
      continue;
    }
    // A folder that holds something of the user's: named, so that it can be moved.
    if (target->kind == EntryKind::Folder)
      return store_fail(StoreError::io((run.game_folder / *rel).string() +
                                       " is a folder in the way of a game file; move it out of the game folder"));
    return store_fail(StoreError::unsafe_path((run.game_folder / *rel).string() + ": not a plain file"));
  }
  return clearing;
}

// Deletes the dropped files below rel and then its folders, which are empty by then; a folder that
// is not (something new came in meanwhile) stays, and the commit of its path fails on it.
void clear_folder(int root_fd, const std::filesystem::path& rel, const std::unordered_set<std::string>& dropped) {
  auto fd = open_folder_readable(root_fd, rel);
  if (!fd) return;
  auto look = open_folder_at(fd->get(), {});
  DIR* dir = look ? ::fdopendir(fd->release()) : nullptr;
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string& name : names) {
    auto info = entry_info_at(look->get(), name);
    if (!info) continue;
    if (info->kind == EntryKind::Folder) clear_folder(root_fd, rel / name, dropped);
    else if ((info->kind == EntryKind::File || info->kind == EntryKind::Other) && dropped.contains(key_of(rel / name)))
      ::unlinkat(look->get(), name.c_str(), 0);
  }
  ::closedir(dir);
  if (auto parent = open_folder_at(root_fd, rel.parent_path()))
    ::unlinkat(parent->get(), leaf_of(rel).c_str(), AT_REMOVEDIR);
}

void clear_the_way(const InstallRun& run, const Clearing& clearing, const std::unordered_set<std::string>& dropped) {
  for (const auto& rel : clearing.files) {
    if (auto parent = open_folder_at(run.root.get(), rel.parent_path()))
      ::unlinkat(parent->get(), leaf_of(rel).c_str(), 0);
  }
  for (const auto& rel : clearing.folders) clear_folder(run.root.get(), rel, dropped);
}

// The outermost folder on the way to rel that is not in the game folder: the new version's files
// below it are all staged, and the folder goes into place whole, with one rename.
std::optional<std::filesystem::path> new_folder_of(const std::filesystem::path& rel, const Clearing& clearing) {
  std::filesystem::path so_far;
  for (const auto& part : rel.parent_path()) {
    so_far /= part;
    auto it = clearing.on_the_way.find(so_far);
    if (it != clearing.on_the_way.end() && it->second == EntryKind::Missing) return so_far;
  }
  return std::nullopt;
}

StoreStatus move_into_place(InstallRun& run, int stage_fd, const std::filesystem::path& rel, bool folder) {
  auto parent = create_parents_no_links(run.root.get(), run.game_folder, rel);
  if (!parent) return std::unexpected(parent.error());
  const std::string leaf = leaf_of(rel);
  if (auto target = entry_info_in(parent->get(), leaf);
      target && (target->kind == EntryKind::Folder || target->kind == EntryKind::Link))
    return store_fail(StoreError::unsafe_path((run.game_folder / rel).string() + ": not a plain file"));
  auto staged_parent = open_folder_fast(stage_fd, rel.parent_path());
  if (!staged_parent) return store_fail(io(staged_parent.error()));
  // A folder replaces nothing: should one have come in meanwhile, this fails instead of merging.
  const unsigned flags = folder ? RENAME_NOREPLACE : 0;
  if (::renameat2(staged_parent->get(), leaf.c_str(), parent->get(), leaf.c_str(), flags) != 0) return io_fail();
  return {};
}

// Moves the staged files into place: a folder the game folder lacks goes whole, every other file
// by itself. Each target's folders are reached without links, and a target that is a folder or a
// link is refused, so nothing is ever written through a link.
StoreStatus commit(InstallRun& run, InstallPlan& plan, int stage_fd, const Staged& staged, const Clearing& clearing) {
  std::set<std::filesystem::path> moved;
  for (std::size_t i : staged.written) {
    const FileEntry& f = run.m.files[i];
    auto rel = check_rel_path(f.path);
    if (!rel) return std::unexpected(rel.error());
    if (auto whole = new_folder_of(*rel, clearing)) {
      if (moved.insert(*whole).second)
        if (auto ok = move_into_place(run, stage_fd, *whole, true); !ok) return ok;
    } else if (auto ok = move_into_place(run, stage_fd, *rel, false); !ok) {
      return ok;
    }
    plan.cache.files.insert_or_assign(f.path, staged.entries[i]);
  }
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The entry rel below the game folder, not followed; none when it or a folder on its way is
// missing or not what it should be.
std::optional<struct stat> look_at(int root_fd, const std::filesystem::path& rel) {
  auto parent = open_folder_at(root_fd, rel.parent_path());
  struct stat st {};
  if (!parent || ::fstatat(parent->get(), leaf_of(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// Deletes the files of the previous version that the new one does not name (in any letter case)
// and returns their folders for the pruning. A file is deleted only when every folder on its way
// is a real folder and it is neither a folder nor a link itself. A path the new version names
// again in other letter case only (data/Level.pak, now data/level.pak) is a file of its own where
// the file system tells case apart, and would be in neither record: it goes too, unless both names
// are one file.
std::vector<std::filesystem::path> remove_dropped(InstallRun& run, const Manifest& previous) {
  std::unordered_map<std::string, const std::string*> kept;  // lower-cased path to the new path
  for (const FileEntry& f : run.m.files) kept.emplace(lower_key(f.path), &f.path);
  std::vector<std::filesystem::path> folders;
  for (const FileEntry& f : previous.files) {
    auto same_key = kept.find(lower_key(f.path));
    if (same_key != kept.end() && *same_key->second == f.path) continue;
    auto rel = check_rel_path(f.path);
    if (!rel) continue;
    if (same_key != kept.end()) {
      auto renamed = check_rel_path(*same_key->second);
      auto old_file = look_at(run.root.get(), *rel);
      auto new_file = renamed ? look_at(run.root.get(), *renamed) : std::nullopt;
      if (!old_file || (new_file && same_file(*old_file, *new_file))) continue;
    }
    folders.push_back(rel->parent_path());
    auto parent = open_folder_at(run.root.get(), rel->parent_path());
    if (!parent) continue;
    const std::string leaf = leaf_of(*rel);
    auto info = entry_info_at(parent->get(), leaf);
    if (info && (info->kind == EntryKind::File || info->kind == EntryKind::Other))
      ::unlinkat(parent->get(), leaf.c_str(), 0);
  }
  return folders;
}

// signed.json and signed.sig: what verify checks the installed version against later.
StoreStatus write_signed(const InstallRun& run) {
  if (!run.signed_manifest) return {};
  const auto sig = run.signed_manifest->signature;
  const std::string_view sig_bytes(reinterpret_cast<const char*>(sig.data()), sig.size());
  for (auto [name, bytes] : {std::pair{kSignedFile, run.signed_manifest->bytes}, std::pair{kSignatureFile, sig_bytes}}) {
    if (auto ok = write_metadata_file(run.game_folder, name, bytes, Durability::Lazy); !ok)
      return store_fail(io(ok.error()));
  }
  return {};
}

// installed.json.tmp with the new record, left to the syncfs that follows.
StoreStatus write_record_tmp(const InstallRun& run, const std::string& name) {
  auto fd = create_new_file_at(run.meta.get(), name, 0644);
  if (!fd) return store_fail(io(fd.error()));
  if (auto ok = write_all(fd->get(), manifest_to_json(run.m)); !ok) return ok;
  if (::close(fd->release()) != 0) return io_fail();
  return {};
}

}  // namespace

StoreStatus stage_and_commit(InstallRun& run, InstallPlan& plan) {
  run.progress.report({run.total, run.total, run.items, run.items, ProgressPhase::Installing});

  // A stage left behind is rebuilt from scratch; a link in its place is removed itself.
  const std::string stage_name(kStageFolder);
  if (auto ok = remove_tree_at(run.meta.get(), stage_name); !ok) return store_fail(io(ok.error()));
  auto stage = own_folder_at(run.meta.get(), stage_name, Planted::Replace);
  if (!stage) return store_fail(io(stage.error()));

  auto staged = assemble(run, plan, stage->get());
  if (!staged) return std::unexpected(staged.error());
  const std::vector<std::size_t>& written = staged->written;

  // From here on the call goes to the end: a half-done commit is worse than a late stop.
  const std::optional<Manifest> previous = read_previous_manifest(run.game_folder);
  const auto dropped = dropped_paths(run.m, previous);
  auto clearing = check_targets(run, written, dropped);
  if (!clearing) return std::unexpected(clearing.error());
  // Every staged byte is on the disk before the first file moves.
  if (!written.empty())
    if (auto ok = sync_file_system(run); !ok) return ok;

  if (auto rec = entry_info_at(run.meta.get(), std::string(kInstalledFile)); rec && rec->kind == EntryKind::File) {
    if (::renameat(run.meta.get(), std::string(kInstalledFile).c_str(), run.meta.get(),
                   std::string(kInstalledPrevFile).c_str()) != 0)
      return io_fail();
    // The old record must be out of the way for good before the first file is replaced.
    if (auto ok = fsync_folder(run.meta.get(), {}); !ok) return ok;
  }

  clear_the_way(run, *clearing, dropped);
  if (auto ok = commit(run, plan, stage->get(), *staged, *clearing); !ok) return ok;
  if (previous) prune_empty_dirs_at(run.root.get(), remove_dropped(run, *previous));

  (void)save_hash_cache(run.game_folder, plan.cache);  // a lost cache only costs a rehash
  if (auto ok = write_signed(run); !ok) return ok;
  const std::string record(kInstalledFile), record_tmp = record + ".tmp";
  if (auto ok = write_record_tmp(run, record_tmp); !ok) return ok;
  // Every folder the commit created or changed, the cache, the signed pair and the new record's
  // bytes reach the disk before the record is renamed into place, last.
  if (auto ok = sync_file_system(run); !ok) return ok;
  if (::renameat(run.meta.get(), record_tmp.c_str(), run.meta.get(), record.c_str()) != 0) return io_fail();
  if (auto ok = fsync_folder(run.meta.get(), {}); !ok) return ok;

  ::unlinkat(run.meta.get(), std::string(kInstalledPrevFile).c_str(), 0);
  (void)remove_tree_at(run.meta.get(), std::string(kChunksFolder));
  (void)remove_tree_at(run.meta.get(), stage_name);
  run.progress.report({run.total, run.total, run.items, run.items, ProgressPhase::Done});
  return {};
}

}  // namespace ulvo::core::detail
