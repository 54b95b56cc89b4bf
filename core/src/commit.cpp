// The commit of an install: the staged files moved into the game folder, what the new version no
// longer has moved out of the way, and the record of the installed version.
//
// Everything that needs space (the record, the signed pair, the hash cache, the folder for what
// goes aside) is written and forced to disk before anything moves. From then on only renames
// remain, and each is undone, in reverse, should a later step fail before the record names the
// new version: until that rename installed.json names the old version and its files are all in
// place again after any failure; from it on the new version is whole. A full disk therefore never
// leaves the game with neither version.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "install_internal.hpp"
#include "ulvo/core/paths.hpp"

namespace ulvo::core::detail {

namespace {

namespace fs = std::filesystem;

const fs::path kMetaRel(kMetaFolder);

StoreStatus fsync_folder(int base_fd, const fs::path& rel) {
  auto fd = open_folder_readable(base_fd, rel);
  if (!fd) return store_fail(io(fd.error()));
  if (::fsync(fd->get()) != 0) return io_fail();
  return {};
}

// Forces everything written to the game folder's file system so far: the staged files and the
// new metadata before anything moves, and after the moves every folder they changed. Forcing
// 200,000 small files one by one costs ten times writing them; one syncfs commits them together,
// and its error report covers every write since run.sync was opened (before the first byte was
// written).
StoreStatus sync_file_system(const InstallRun& run) {
  if (::syncfs(run.sync.get()) != 0) return io_fail();
  return {};
}

// renameat2 with a flag the file system may not know (EINVAL): a rename without it then. Used
// where the flag only guards against something that came in meanwhile.
int rename_flagged(int from_fd, const std::string& from, int to_fd, const std::string& to, unsigned flags) {
  const int r = ::renameat2(from_fd, from.c_str(), to_fd, to.c_str(), flags);
  if (r == 0 || errno != EINVAL) return r;
  return ::renameat(from_fd, from.c_str(), to_fd, to.c_str());
}

// The lower-cased paths of the previous version that the new one no longer has.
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

// What stands in the way of the new files and goes aside before them: a dropped file where a new
// path needs a folder (data/x -> data/x/y.bin), and a folder holding nothing but dropped files
// where a new file goes (data/x/y.bin -> data/x).
struct Clearing {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  // Every folder on the way to a new file as judged: a folder, or missing (also once cleared).
  std::map<fs::path, EntryKind> on_the_way;
};

std::string key_of(const fs::path& rel) { return lower_key(rel.generic_string()); }

// True when the folder rel holds nothing but dropped files and folders that do the same; files
// counts the dropped files met.
bool holds_only_dropped(int root_fd, const fs::path& rel, const std::unordered_set<std::string>& dropped,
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
// with nothing moved. The errors are those of the commit itself.
StoreResult<Clearing> check_targets(const InstallRun& run, const std::vector<std::size_t>& written,
                                    const std::unordered_set<std::string>& dropped) {
  Clearing clearing;
  auto& folders = clearing.on_the_way;  // each folder on the way, judged once
  EntryInfoReader reader(run.root.get());
  for (std::size_t i : written) {
    auto rel = check_rel_path(run.m.files[i].path);
    if (!rel) return std::unexpected(rel.error());
    bool parents_exist = true;
    fs::path so_far;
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

// The outermost folder on the way to rel that is not in the game folder: the new version's files
// below it are all staged, and the folder goes into place whole, with one rename.
std::optional<fs::path> new_folder_of(const fs::path& rel, const Clearing& clearing) {
  fs::path so_far;
  for (const auto& part : rel.parent_path()) {
    so_far /= part;
    auto it = clearing.on_the_way.find(so_far);
    if (it != clearing.on_the_way.end() && it->second == EntryKind::Missing) return so_far;
  }
  return std::nullopt;
}

// ---- the moves ------------------------------------------------------------------------------------

// Every rename of one commit, so that all of them can be undone. Paths are relative to the game
// folder; an undo finds their folders again from there, never through a link. What the new
// version pushes out (a replaced file, a dropped one) goes to .ulvo/aside, or, for a file that is
// swapped with its staged successor, to the staged file's place.
class Moves {
 public:
  Moves(int root_fd, int aside_fd) : root_(root_fd), aside_(aside_fd) {}

  // Moves the entry rel (in the folder parent_fd) aside.
  StoreStatus aside(int parent_fd, const fs::path& rel) {
    const std::string name = std::to_string(asides_++);
    if (::renameat(parent_fd, leaf_of(rel).c_str(), aside_, name.c_str()) != 0) return io_fail();
    done_.push_back({rel, kMetaRel / kAsideFolder / name, false});
    return {};
  }

  // Puts from (in from_fd) at to (in to_fd). What stands at to is swapped into from's place, so
  // that the undo can bring it back; a file system without the exchange gets it moved aside first.
  StoreStatus replace(int from_fd, const fs::path& from, int to_fd, const fs::path& to) {
    if (exchange_) {
      if (::renameat2(from_fd, leaf_of(from).c_str(), to_fd, leaf_of(to).c_str(), RENAME_EXCHANGE) == 0) {
        done_.push_back({from, to, true});
        return {};
      }
      if (errno != EINVAL) return io_fail();
      exchange_ = false;
    }
    if (auto ok = aside(to_fd, to); !ok) return ok;
    return move(from_fd, from, to_fd, to, 0);
  }

  // Moves from to to, where nothing stood when the targets were checked.
  StoreStatus move(int from_fd, const fs::path& from, int to_fd, const fs::path& to, unsigned flags) {
    if (rename_flagged(from_fd, leaf_of(from), to_fd, leaf_of(to), flags) != 0) return io_fail();
    done_.push_back({from, to, false});
    return {};
  }

  // Undoes every move, the last first; false when one could not be undone.
  bool undo() {
    bool all = true;
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      auto from_dir = open_folder_at(root_, it->from.parent_path());
      auto to_dir = open_folder_at(root_, it->to.parent_path());
      const bool back =
          from_dir && to_dir &&
          (it->exchanged ? ::renameat2(from_dir->get(), leaf_of(it->from).c_str(), to_dir->get(),
                                       leaf_of(it->to).c_str(), RENAME_EXCHANGE) == 0
                         : rename_flagged(to_dir->get(), leaf_of(it->to), from_dir->get(), leaf_of(it->from),
                                          RENAME_NOREPLACE) == 0);
      all = all && back;
    }
    done_.clear();
    return all;
  }

 private:
  struct Done {
    fs::path from, to;
    bool exchanged;
  };
  int root_;
  int aside_;
  std::size_t asides_ = 0;
  bool exchange_ = true;  // until the file system refuses it
  std::vector<Done> done_;
};

// Puts one staged file or folder into place. Its folders are reached without links, and a target
// that is a folder or a link is refused, so nothing is ever written through a link.
StoreStatus put_into_place(const InstallRun& run, Moves& moves, int stage_fd, const fs::path& rel, bool folder) {
  auto parent = create_parents_no_links(run.root.get(), run.game_folder, rel);
  if (!parent) return std::unexpected(parent.error());
  const std::string leaf = leaf_of(rel);
  auto target = entry_info_in(parent->get(), leaf);
  if (target && (target->kind == EntryKind::Folder || target->kind == EntryKind::Link))
    return store_fail(StoreError::unsafe_path((run.game_folder / rel).string() + ": not a plain file"));
  auto staged_parent = open_folder_fast(stage_fd, rel.parent_path());
  if (!staged_parent) return store_fail(io(staged_parent.error()));
  const fs::path staged = kMetaRel / kStageFolder / rel;
  if (target && target->kind != EntryKind::Missing) return moves.replace(staged_parent->get(), staged, parent->get(), rel);
  // A folder replaces nothing: should one have come in meanwhile, this fails instead of merging.
  return moves.move(staged_parent->get(), staged, parent->get(), rel, folder ? RENAME_NOREPLACE : 0);
}

// The entries in the new files' way, moved aside first. A cleared folder is looked at again: one
// that took in something else meanwhile stays, and putting the new file there then fails on it.
StoreStatus clear_the_way(const InstallRun& run, Moves& moves, const Clearing& clearing,
                          const std::unordered_set<std::string>& dropped) {
  for (const auto& rel : clearing.files) {
    auto parent = open_folder_at(run.root.get(), rel.parent_path());
    if (!parent) continue;
    auto info = entry_info_in(parent->get(), leaf_of(rel));
    if (!info || (info->kind != EntryKind::File && info->kind != EntryKind::Other)) continue;
    if (auto ok = moves.aside(parent->get(), rel); !ok) return ok;
  }
  for (const auto& rel : clearing.folders) {
    std::size_t files = 0;
    if (!holds_only_dropped(run.root.get(), rel, dropped, files)) continue;
    auto parent = open_folder_at(run.root.get(), rel.parent_path());
    if (!parent) continue;
    if (auto ok = moves.aside(parent->get(), rel); !ok) return ok;
  }
  return {};
}

StoreStatus put_staged(const InstallRun& run, Moves& moves, int stage_fd, const Staged& staged,
                       const Clearing& clearing) {
  std::set<fs::path> moved;
  for (std::size_t i : staged.written) {
    auto rel = check_rel_path(run.m.files[i].path);
    if (!rel) return std::unexpected(rel.error());
    if (auto whole = new_folder_of(*rel, clearing)) {
      if (moved.insert(*whole).second)
        if (auto ok = put_into_place(run, moves, stage_fd, *whole, true); !ok) return ok;
    } else if (auto ok = put_into_place(run, moves, stage_fd, *rel, false); !ok) {
      return ok;
    }
  }
  return {};
}

// Moves aside the files of the previous version that the new one does not name (in any letter
// case). The outermost folder that holds nothing but dropped files, and that no new file needs,
// goes whole with one rename, so that no emptied folder is left; any other dropped file goes by
// itself, when every folder on its way is a real folder and it is neither a folder nor a link.
// A dropped file that cannot be moved simply stays, as an extra file of the new version.
void put_dropped_aside(const InstallRun& run, Moves& moves, const Manifest& previous,
                       const std::unordered_set<std::string>& dropped) {
  std::unordered_set<std::string> needed;  // the folders on the way to the new files
  for (const FileEntry& f : run.m.files) {
    auto rel = check_rel_path(f.path);
    if (!rel) continue;
    for (fs::path p = rel->parent_path(); !p.empty(); p = p.parent_path()) needed.insert(key_of(p));
  }
  std::unordered_map<std::string, bool> empties;  // by folder: holds only dropped files
  std::unordered_set<std::string> gone;           // folders moved aside whole
  for (const FileEntry& f : previous.files) {
    if (!dropped.contains(lower_key(f.path))) continue;
    auto rel = check_rel_path(f.path);
    if (!rel) continue;
    std::optional<fs::path> whole;
    bool below_gone = false;
    fs::path so_far;
    for (const auto& part : rel->parent_path()) {
      so_far /= part;
      const std::string key = key_of(so_far);
      if (gone.contains(key)) {
        below_gone = true;
        break;
      }
      if (whole || needed.contains(key)) continue;
      auto [it, fresh] = empties.try_emplace(key, false);
      if (fresh) {
        std::size_t files = 0;
        it->second = holds_only_dropped(run.root.get(), so_far, dropped, files);
      }
      if (it->second) whole = so_far;
    }
    if (below_gone) continue;
    if (whole) {
      auto parent = open_folder_at(run.root.get(), whole->parent_path());
      if (parent && moves.aside(parent->get(), *whole)) gone.insert(key_of(*whole));
      continue;
    }
    auto parent = open_folder_at(run.root.get(), rel->parent_path());
    if (!parent) continue;
    auto info = entry_info_in(parent->get(), leaf_of(*rel));
    if (info && (info->kind == EntryKind::File || info->kind == EntryKind::Other))
      (void)moves.aside(parent->get(), *rel);
  }
}

// The entry rel below the game folder as it stands, not followed; none when it or a folder on its
// way is missing or not a real folder.
std::optional<struct stat> look_at(int root_fd, const fs::path& rel) {
  auto parent = open_folder_at(root_fd, rel.parent_path());
  struct stat st {};
  if (!parent || ::fstatat(parent->get(), leaf_of(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// A path the new version names again in other letter case only (data/Level.pak, now
// data/level.pak): where the file system tells case apart, the old name is a file of its own that
// neither record would name once the commit is done, and it goes aside too, unless both names
// are one file. Gives the folders it may leave empty (Data/, now data/), to prune once the new
// version is in.
std::vector<fs::path> put_renamed_aside(const InstallRun& run, Moves& moves, const Manifest& previous) {
  std::unordered_map<std::string, const std::string*> kept;  // the new paths, by lower-cased path
  for (const FileEntry& f : run.m.files) kept.emplace(lower_key(f.path), &f.path);
  std::vector<fs::path> emptied;
  for (const FileEntry& f : previous.files) {
    auto it = kept.find(lower_key(f.path));
    if (it == kept.end() || *it->second == f.path) continue;
    auto rel = check_rel_path(f.path);
    auto renamed = check_rel_path(*it->second);
    if (!rel || !renamed) continue;
    auto old_file = look_at(run.root.get(), *rel);
    if (!old_file || S_ISDIR(old_file->st_mode) || S_ISLNK(old_file->st_mode)) continue;
    auto new_file = look_at(run.root.get(), *renamed);
    if (new_file && new_file->st_dev == old_file->st_dev && new_file->st_ino == old_file->st_ino) continue;
    auto parent = open_folder_at(run.root.get(), rel->parent_path());
    if (parent && moves.aside(parent->get(), *rel)) emptied.push_back(rel->parent_path());
  }
  return emptied;
}

// ---- the new metadata -------------------------------------------------------------------------

constexpr std::string_view kTmp = ".tmp";

std::string tmp_name(std::string_view name) { return std::string(name) + std::string(kTmp); }

// One metadata file of the new version as "{name}.tmp", left to the syncfs that follows.
StoreStatus write_tmp(const InstallRun& run, std::string_view name, std::string_view bytes) {
  auto fd = create_new_file_at(run.meta.get(), tmp_name(name), 0644);
  if (!fd) return store_fail(io(fd.error()));
  if (auto ok = write_all(fd->get(), bytes); !ok) return ok;
  if (::close(fd->release()) != 0) return io_fail();
  return {};
}

// The metadata files that replace the old version's at the switch; installed.json is not among
// them: its rename is the switch itself.
std::vector<std::string_view> replaced_metadata(const InstallRun& run) {
  std::vector<std::string_view> out{kHashesFile};
  if (run.signed_manifest) {
    out.push_back(kSignedFile);
    out.push_back(kSignatureFile);
  }
  return out;
}

// Everything the switch needs that takes space: the new version's cache, its signed pair (what a
// later verify checks it against) and its record, each as "{name}.tmp", and the folder for what
// goes aside; then every staged byte and all of this forced to disk. The cache holds the good
// files and the staged ones, whose size and time the rename keeps.
StoreResult<UniqueFd> prepare(const InstallRun& run, const InstallPlan& plan, const Staged& staged) {
  HashCache cache = plan.cache;
  for (std::size_t i : staged.written) cache.files.insert_or_assign(run.m.files[i].path, staged.entries[i]);
  if (auto ok = write_tmp(run, kHashesFile, hash_cache_to_json(cache)); !ok) return std::unexpected(ok.error());
  if (run.signed_manifest) {
    const auto sig = run.signed_manifest->signature;
    const std::string_view sig_bytes(reinterpret_cast<const char*>(sig.data()), sig.size());
    if (auto ok = write_tmp(run, kSignedFile, run.signed_manifest->bytes); !ok) return std::unexpected(ok.error());
    if (auto ok = write_tmp(run, kSignatureFile, sig_bytes); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = write_tmp(run, kInstalledFile, manifest_to_json(run.m)); !ok) return std::unexpected(ok.error());
  const std::string aside(kAsideFolder);
  if (auto ok = remove_tree_at(run.meta.get(), aside); !ok) return store_fail(io(ok.error()));
  auto fd = own_folder_at(run.meta.get(), aside, Planted::Replace);
  if (!fd) return store_fail(io(fd.error()));
  if (auto ok = sync_file_system(run); !ok) return std::unexpected(ok.error());
  return std::move(*fd);
}

// The "{name}.tmp" files: the new metadata of a commit that did not happen, or the old metadata
// that a finished one swapped out.
void remove_tmps(const InstallRun& run) {
  for (std::string_view name : {kHashesFile, kSignedFile, kSignatureFile, kInstalledFile})
    (void)remove_tree_at(run.meta.get(), tmp_name(name));
}

StoreStatus switch_to_new(const InstallRun& run, Moves& moves, int stage_fd, const Staged& staged,
                          const Clearing& clearing, const std::unordered_set<std::string>& dropped,
                          const std::optional<Manifest>& previous, std::vector<fs::path>& emptied) {
  if (auto ok = clear_the_way(run, moves, clearing, dropped); !ok) return ok;
  if (auto ok = put_staged(run, moves, stage_fd, staged, clearing); !ok) return ok;
  if (previous) {
    put_dropped_aside(run, moves, *previous, dropped);
    emptied = put_renamed_aside(run, moves, *previous);
  }
  const fs::path meta = kMetaRel;
  for (std::string_view name : replaced_metadata(run)) {
    const fs::path from = meta / tmp_name(name), to = meta / std::string(name);
    auto there = entry_info_in(run.meta.get(), std::string(name));
    if (!there) return store_fail(io(there.error()));
    auto ok = there->kind == EntryKind::Missing ? moves.move(run.meta.get(), from, run.meta.get(), to, 0)
                                                : moves.replace(run.meta.get(), from, run.meta.get(), to);
    if (!ok) return ok;
  }
  // Every move is on the disk before the record names the new version.
  if (auto ok = sync_file_system(run); !ok) return ok;
  if (::renameat(run.meta.get(), tmp_name(kInstalledFile).c_str(), run.meta.get(),
                 std::string(kInstalledFile).c_str()) != 0)
    return io_fail();
  return {};
}

}  // namespace

StoreStatus commit_staged(const InstallRun& run, const InstallPlan& plan, int stage_fd, const Staged& staged) {
  // From here on the call goes to the end: a half-done commit is worse than a late stop.
  const std::optional<Manifest> previous = read_previous_manifest(run.game_folder);
  const auto dropped = dropped_paths(run.m, previous);
  auto clearing = check_targets(run, staged.written, dropped);
  if (!clearing) return std::unexpected(clearing.error());

  auto aside = prepare(run, plan, staged);
  if (!aside) {
    remove_tmps(run);
    (void)remove_tree_at(run.meta.get(), std::string(kAsideFolder));
    return std::unexpected(aside.error());
  }

  Moves moves(run.root.get(), aside->get());
  std::vector<fs::path> emptied;
  if (auto switched = switch_to_new(run, moves, stage_fd, staged, *clearing, dropped, previous, emptied); !switched) {
    // What could not be put back stays where it went: removing it could lose the old version's
    // last copy of a file.
    if (moves.undo()) (void)remove_tree_at(run.meta.get(), std::string(kAsideFolder));
    remove_tmps(run);
    return switched;
  }

  // The new version is installed. What it pushed out goes, with the work folders; a record set
  // aside by an older commit that stopped half way goes too.
  const StoreStatus forced = fsync_folder(run.meta.get(), {});
  for (std::string_view name : {kAsideFolder, kChunksFolder, kStageFolder})
    (void)remove_tree_at(run.meta.get(), std::string(name));
  prune_empty_dirs_at(run.root.get(), emptied);
  remove_tmps(run);
  ::unlinkat(run.meta.get(), std::string(kInstalledPrevFile).c_str(), 0);
  if (!forced) return forced;
  run.progress.report({run.total, run.total, run.items, run.items, ProgressPhase::Done});
  return {};
}

}  // namespace ulvo::core::detail
