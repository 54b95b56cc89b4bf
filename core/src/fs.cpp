#include "ulvo/core/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <set>
#include <vector>

#include "ulvo/core/hash.hpp"
#include "ulvo/core/manifest.hpp"

namespace ulvo::core {

// A negative number means no descriptor; 0 is a valid one and is closed like the rest. An error
// from close is lost here, so code that needs it must release the descriptor and close it by hand,
// as write_metadata_file does.
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number,
  // which the system may already have given to another file.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }
// Reads errno, so it must come directly after the failed call, before anything else can overwrite
// it.
std::unexpected<std::error_code> fail_errno() { return std::unexpected(last_error()); }
std::unexpected<std::error_code> fail_with(FsErrc e) { return std::unexpected(make_error_code(e)); }

struct Stat {
  std::uint16_t mode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t links = 0;
  bool mount_root = false;
};

// flags: AT_EMPTY_PATH for the descriptor itself, or none for a name in the folder dirfd. The
// name is never followed, nor is an automount point under it triggered (an O_PATH open of the
// name would not trigger it either).
FsResult<Stat> stat_at(int dirfd, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_INO | STATX_NLINK, &sx) != 0)
    return fail_errno();
  Stat st;
  st.mode = sx.stx_mode;
  st.size = sx.stx_size;
  st.mtime_sec = sx.stx_mtime.tv_sec;
  st.mtime_nsec = sx.stx_mtime.tv_nsec;
  st.dev = (std::uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor;
  st.ino = sx.stx_ino;
  st.links = sx.stx_nlink;
  st.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return st;
}

FsResult<Stat> stat_fd(int fd) { return stat_at(fd, "", AT_EMPTY_PATH); }

// A mount point counts as a link: it leads somewhere the game folder does not hold. Kernels
// without the mount-root attribute still show a mounted folder as a change of device (files are
// not compared: overlay file systems report the device of the layer a file lives on).
EntryKind classify(const Stat& st, std::uint64_t parent_dev) {
  // This test has to come before the folder test, since a mounted folder is also S_ISDIR. With a
  // parent on device 8:1, a folder on 0:50 becomes Link while a regular file on 0:50 is still
  // File.
  if (S_ISLNK(st.mode) || st.mount_root || (S_ISDIR(st.mode) && st.dev != parent_dev)) return EntryKind::Link;
  if (S_ISDIR(st.mode)) return EntryKind::Folder;
  if (S_ISREG(st.mode)) return EntryKind::File;
  return EntryKind::Other;
}

// Gives the plain names of a relative path: "data/maps/" becomes data and maps, and an empty path
// becomes an empty list, which callers take as the starting folder itself or refuse. Rejecting
// ".." here is what keeps a walk from climbing out of its starting folder.
FsResult<std::vector<std::string>> split(const std::filesystem::path& rel) {
  if (rel.has_root_path()) return fail_with(FsErrc::bad_relative);
  std::vector<std::string> names;
  for (const auto& part : rel) {
    const std::string& s = part.native();
    if (s.empty()) continue;  // a trailing separator
    if (s == "." || s == "..") return fail_with(FsErrc::bad_relative);
    names.push_back(s);
  }
  return names;
}

// The entry at the end of a walk. kind is Missing or Link when the walk stopped on the way.
struct Walked {
  EntryKind kind = EntryKind::Missing;
  UniqueFd parent;  // the folder holding the entry (O_PATH)
  UniqueFd fd;      // the entry itself, opened O_PATH without following it
  Stat st;
  std::string leaf;
};

FsResult<UniqueFd> dup_fd(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return fail_errno();
  return UniqueFd(d);
}

// One component below the folder cur, opened O_PATH without following it and classified by
// what was opened (not by the name again), so nothing can be swapped in between the look and the
// use. No descriptor: nothing there.
struct Step {
  EntryKind kind = EntryKind::Missing;
  UniqueFd fd;
  Stat st;
};

FsResult<Step> open_step(int cur, const std::string& name, std::uint64_t parent_dev) {
  UniqueFd fd(::openat(cur, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // ENOTDIR counts as absent too: a name cannot exist below something that is not a folder.
    if (errno == ENOENT || errno == ENOTDIR) return Step{};
    return fail_errno();
  }
  auto st = stat_fd(fd.get());
  if (!st) return std::unexpected(st.error());
  const EntryKind kind = classify(*st, parent_dev);
  return Step{kind, std::move(fd), *st};
}

// What a path is when a component on the way is not a folder: a link stays a link, anything else
// (a file where a folder should be) leaves the path missing.
EntryKind blocked_kind(EntryKind on_the_way) {
  return on_the_way == EntryKind::Link ? EntryKind::Link : EntryKind::Missing;
}

// Follows rel from folder_fd and reports what stands at its end. For "data/maps/a.pak" it opens
// data, then maps, then a.pak, and returns maps as parent, a.pak as fd and "a.pak" as leaf. If
// data is a link, the result is Link with no descriptors; if data is a file, it is Missing. Only
// failures other than absence become errors.
FsResult<Walked> walk(int folder_fd, const std::filesystem::path& rel) {
  auto names = split(rel);
  if (!names) return std::unexpected(names.error());
  auto root_st = stat_fd(folder_fd);
  if (!root_st) return std::unexpected(root_st.error());

  Walked w;
  if (names->empty()) {
    auto d = dup_fd(folder_fd);
    if (!d) return std::unexpected(d.error());
    // The starting folder is not passed through classify, because it may itself be a mount point,
    // and there is no parent device to compare it with.
    w.kind = S_ISDIR(root_st->mode) ? EntryKind::Folder : EntryKind::Other;
    w.fd = std::move(*d);
    w.st = *root_st;
    return w;
  }

  UniqueFd owned;
  int cur = folder_fd;
  std::uint64_t dev = root_st->dev;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    auto step = open_step(cur, name, dev);
    if (!step) return std::unexpected(step.error());
    if (!step->fd) return Walked{};
    if (i + 1 == names->size()) {
      if (owned) {
        w.parent = std::move(owned);
      } else {
        // The caller keeps ownership of folder_fd, so for a single name the result gets its own
        // duplicate; handing over the number itself would close the caller's descriptor.
        auto d = dup_fd(folder_fd);
        if (!d) return std::unexpected(d.error());
        w.parent = std::move(*d);
      }
      w.kind = step->kind;
      w.fd = std::move(step->fd);
      w.st = step->st;
      w.leaf = name;
      return w;
    }
    if (step->kind != EntryKind::Folder) {
      w.kind = blocked_kind(step->kind);
      return w;
    }
    // The assignment closes the previous folder, which is no longer needed because the next one is
    // already open. cur must be set afterwards, or it would still name the closed descriptor.
    owned = std::move(step->fd);
    cur = owned.get();
    dev = step->st.dev;
  }
  return Walked{};
}

EntryInfo info_of(EntryKind kind, const Stat& st) {
  EntryInfo info;
  info.kind = kind;
  if (kind == EntryKind::File || kind == EntryKind::Folder) {
    // A folder's own size says nothing about its contents, so it is reported as 0. Links, other
    // kinds and missing entries keep the default size and time.
    info.size = kind == EntryKind::File ? st.size : 0;
    info.mtime_ns = unix_time_to_ns(st.mtime_sec, st.mtime_nsec);
  }
  return info;
}

// A relative path of plain names: no ".", "..", empty name or root, which the one-step open would
// read otherwise than the walk does.
bool plain_names(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view name = rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Opens rel below the folder in one step where the kernel can promise what the walk checks: no
// link, magic link or mount point on the way or at the end (openat2). -1 with errno set
// otherwise: ELOOP or EXDEV for what the walk then names, ENOENT or ENOTDIR when nothing is
// there, ENOSYS on a kernel without openat2, ...
int open_beneath(int folder_fd, const std::filesystem::path& rel, int flags) {
  if (!plain_names(rel.native())) {
    errno = EINVAL;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, folder_fd, rel.c_str(), &how, sizeof how));
}

bool nothing_there(int err) { return err == ENOENT || err == ENOTDIR; }

FsResult<UniqueFd> open_meta_folder(const std::filesystem::path& game_folder) {
  return open_folder_no_follow(game_folder, std::filesystem::path(std::string(kMetaFolder)));
}

}  // namespace

// There is no O_NOFOLLOW here on purpose of the rule's scope: the path to the game folder may
// contain links. The O_PATH descriptor serves as a starting point for other calls but cannot be
// read or locked.
FsResult<UniqueFd> open_root(const std::filesystem::path& game_folder) {
  UniqueFd fd(::open(game_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_errno();
  return fd;
}

FsResult<EntryInfo> entry_info_at(int folder_fd, const std::filesystem::path& rel) {
  // The walk opens and looks at every folder on the way; most paths take one step instead.
  if (UniqueFd fd(open_beneath(folder_fd, rel, O_PATH)); fd) {
    auto st = stat_fd(fd.get());
    if (!st) return std::unexpected(st.error());
    return info_of(classify(*st, st->dev), *st);  // the same mount all the way, by the promise
  } else if (nothing_there(errno)) {
    return EntryInfo{};
  }
  auto w = walk(folder_fd, rel);
  if (!w) return std::unexpected(w.error());
  return info_of(w->kind, w->st);
}

// Does the same job as entry_info_at but keeps the folders of the last path open in open_,
// outermost first, so that paths in sorted order cost few opens. Each call changes open_, so one
// reader must not be used by two threads at once. A kept folder stays pinned: if it is replaced on
// disk between calls, the old one is still consulted until a path leaves it.
FsResult<EntryInfo> EntryInfoReader::info(const std::filesystem::path& rel) {
  auto names = split(rel);
  if (!names) return std::unexpected(names.error());
  if (names->size() < 2) return entry_info_at(root_, rel);  // no folder on the way to keep
  if (!root_dev_) {
    auto st = stat_fd(root_);
    if (!st) return std::unexpected(st.error());
    root_dev_ = st->dev;
  }

  // Keep the folders this path shares with the last one; open the rest from there.
  const std::size_t folders = names->size() - 1;
  // After "data/maps/a.pak", the path "data/snd/b.ogg" keeps data (kept is 1), closes maps and
  // opens snd. The comparison stops at the first difference, because a folder of the same name
  // below another parent is a different folder.
  std::size_t kept = 0;
  while (kept < open_.size() && kept < folders && open_[kept].name == (*names)[kept]) ++kept;
  open_.resize(kept);
  for (std::size_t i = kept; i < folders; ++i) {
    const int cur = i ? open_[i - 1].fd.get() : root_;
    const std::uint64_t dev = i ? open_[i - 1].dev : *root_dev_;
    auto step = open_step(cur, (*names)[i], dev);
    if (!step) return std::unexpected(step.error());
    // open_ now holds exactly the folders that were reached, still a correct chain from the root,
    // so the next call can reuse it.
    if (step->kind != EntryKind::Folder) return EntryInfo{.kind = blocked_kind(step->kind)};
    // Moving the name out is fine because this loop stops before the last name, which is still
    // read below.
    open_.push_back(Folder{std::move((*names)[i]), std::move(step->fd), step->st.dev});
  }

  // The file itself needs no descriptor: its metadata is read by name, not following it.
  const Folder& parent = open_.back();
  auto st = stat_at(parent.fd.get(), names->back().c_str(), 0);
  if (!st) {
    if (st.error() == std::errc::no_such_file_or_directory || st.error() == std::errc::not_a_directory)
      return EntryInfo{};
    return std::unexpected(st.error());
  }
  return info_of(classify(*st, parent.dev), *st);
}

FsResult<EntryInfo> entry_info(const std::filesystem::path& game_folder, const std::filesystem::path& rel) {
  auto root = open_root(game_folder);
  if (!root) {
    if (root.error() == std::errc::no_such_file_or_directory || root.error() == std::errc::not_a_directory)
      return EntryInfo{};
    return std::unexpected(root.error());
  }
  return entry_info_at(root->get(), rel);
}

// Turns the kind found by walk into a descriptor or a precise error. An empty rel gives a
// duplicate of folder_fd, which the removal functions rely on when an entry lies directly in the
// root.
FsResult<UniqueFd> open_folder_at(int folder_fd, const std::filesystem::path& rel) {
  auto w = walk(folder_fd, rel);
  if (!w) return std::unexpected(w.error());
  switch (w->kind) {
    case EntryKind::Folder: return std::move(w->fd);
    case EntryKind::Missing: return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    case EntryKind::Link: return fail_with(FsErrc::link_in_path);
    default: return fail_with(FsErrc::not_a_folder);
  }
}

FsResult<UniqueFd> open_folder_fast(int folder_fd, const std::filesystem::path& rel) {
  if (!rel.empty() && !rel.has_root_path()) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    // The kernel refuses symbolic links, mount crossings and any escape from folder_fd in one
    // call. A failure of any sort, including ENOSYS on a kernel without openat2, is not reported
    // from here: the walk below repeats the lookup and tells a missing folder from a link.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, folder_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  }
  return open_folder_at(folder_fd, rel);
}

// The name must be a single component of an already opened folder; it goes to statx as given,
// without split. Only the folder's device is needed for classify, so no entry is opened.
FsResult<EntryInfo> entry_info_in(int folder_fd, const std::string& name) {
  auto parent = stat_fd(folder_fd);
  if (!parent) return std::unexpected(parent.error());
  auto st = stat_at(folder_fd, name.c_str(), 0);
  if (!st) {
    if (st.error() == std::errc::no_such_file_or_directory || st.error() == std::errc::not_a_directory)
      return EntryInfo{};
    return std::unexpected(st.error());
  }
  return info_of(classify(*st, parent->dev), *st);
}

FsResult<UniqueFd> open_folder_no_follow(const std::filesystem::path& game_folder, const std::filesystem::path& rel) {
  auto root = open_root(game_folder);
  if (!root) return std::unexpected(root.error());
  return open_folder_at(root->get(), rel);
}

namespace {

// The file opened for reading (and writing) and checked to be the regular file first seen there.
FsResult<UniqueFd> reopen_file(int at_fd, const char* name_or_path, const Stat& seen, bool writable,
                               int (*open_again)(int, const char*, int)) {
  // O_NONBLOCK keeps a FIFO swapped in meanwhile from blocking the open.
  UniqueFd fd(open_again(at_fd, name_or_path, (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP) return fail_with(FsErrc::link_in_path);
    return fail_errno();
  }
  auto st = stat_fd(fd.get());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->mode) || st->dev != seen.dev || st->ino != seen.ino) return fail_with(FsErrc::not_plain_file);
  // A second name of the file may be anywhere: writing would change a file outside the folder.
  if (writable && st->links != 1) return fail_with(FsErrc::not_plain_file);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

FsResult<UniqueFd> open_file_at(int folder_fd, const std::filesystem::path& rel, bool writable) {
  // O_PATH gives no reading, but also opens nothing that reacts to being opened (a FIFO, a
  // device): what stands there is looked at first, and only a regular file is opened again.
  if (UniqueFd path_fd(open_beneath(folder_fd, rel, O_PATH)); path_fd) {
    auto st = stat_fd(path_fd.get());
    if (!st) return std::unexpected(st.error());
    // O_PATH with O_NOFOLLOW opens a link at the end itself.
    if (S_ISLNK(st->mode)) return fail_with(FsErrc::link_in_path);
    if (!S_ISREG(st->mode)) return fail_with(FsErrc::not_plain_file);
    return reopen_file(folder_fd, rel.c_str(), *st, writable, [](int at, const char* path, int flags) {
      return open_beneath(at, path, flags);
    });
  } else if (nothing_there(errno)) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  auto w = walk(folder_fd, rel);
  if (!w) return std::unexpected(w.error());
  switch (w->kind) {
    case EntryKind::File: break;
    case EntryKind::Missing: return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    case EntryKind::Link: return fail_with(FsErrc::link_in_path);
    default: return fail_with(FsErrc::not_plain_file);
  }
  // O_PATH gives no reading; open the name again and make sure it is still the same file.
  return reopen_file(w->parent.get(), w->leaf.c_str(), w->st, writable, [](int at, const char* name, int flags) {
    return ::openat(at, name, flags | O_NOFOLLOW | O_CLOEXEC);
  });
}

FsResult<UniqueFd> open_file_no_follow(const std::filesystem::path& game_folder, const std::filesystem::path& rel) {
  auto root = open_root(game_folder);
  if (!root) return std::unexpected(root.error());
  return open_file_at(root->get(), rel);
}

// Reads from the current position until the end or max_bytes, whichever comes first, and does not
// say which it was. With a limit of 100000 it asks for 65536 and then at most 34464 bytes if the
// first read was full.
FsResult<std::string> read_limited(int fd, std::uint64_t max_bytes) {
  std::string out;
  struct stat st {};
  // The size is only a hint for the reservation; the loop relies on read returning 0, so a file
  // that grows, shrinks or reports size 0 is still handled.
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
  constexpr std::size_t kStep = 65536;
  while (out.size() < max_bytes) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, max_bytes - out.size()));
    const std::size_t old = out.size();
    out.resize(old + want);
    const ssize_t got = ::read(fd, out.data() + old, want);
    if (got < 0) {
      // Drops the part that was enlarged for this read, so a retry after EINTR does not leave zero
      // bytes in the result.
      out.resize(old);
      if (errno == EINTR) continue;
      return fail_errno();
    }
    out.resize(old + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return out;
}

FsResult<std::string> read_file_no_follow(const std::filesystem::path& game_folder, const std::filesystem::path& rel,
                                          std::uint64_t max_bytes) {
  auto fd = open_file_no_follow(game_folder, rel);
  if (!fd) return std::unexpected(fd.error());
  return read_limited(fd->get(), max_bytes);
}

// Removes an entry and, for a real folder, everything in it, depth first, with one open directory
// per level. An entry that is already gone counts as success.
FsResult<void> remove_tree_at(int parent_fd, const std::string& name) {
  auto info = entry_info_at(parent_fd, name);
  if (!info) return std::unexpected(info.error());
  if (info->kind == EntryKind::Missing) return {};
  // A link is removed itself, never its target. A mounted folder also counts as Link, so it
  // reaches unlinkat without AT_REMOVEDIR, which fails instead of emptying the mounted file
  // system.
  if (info->kind != EntryKind::Folder) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
    return {};
  }
  // O_NOFOLLOW: a link swapped in since the look above is not entered.
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // On success the stream owns fd and closedir closes it; only the failure branch closes it
  // directly.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::unexpected(last_error());
  }
  FsResult<void> result;
  while (dirent* e = ::readdir(dir)) {
    const std::string child = e->d_name;
    if (child == "." || child == "..") continue;
    // A failing child does not stop its siblings from being removed; the first error is the one
    // kept.
    if (auto r = remove_tree_at(::dirfd(dir), child); !r && result) result = r;
  }
  ::closedir(dir);
  // The folder cannot be empty now, and trying to remove it would replace the real cause with a
  // "not empty" error.
  if (!result) return result;
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return {};
}

FsResult<void> remove_tree_no_follow(const std::filesystem::path& game_folder, const std::filesystem::path& rel) {
  auto names = split(rel);
  if (!names) return std::unexpected(names.error());
  // An empty path means the game folder itself, which must not be deleted through this function.
  if (names->empty()) return fail_with(FsErrc::bad_relative);
  auto root = open_root(game_folder);
  if (!root) return std::unexpected(root.error());
  auto parent = open_folder_at(root->get(), rel.parent_path());
  if (!parent) {
    if (parent.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(parent.error());
  }
  return remove_tree_at(parent->get(), names->back());
}

// The result is true only when this call removed something. A missing entry, a folder and a link
// all give false and are left alone, as is anything behind a link on the way.
FsResult<bool> remove_file_no_follow(const std::filesystem::path& game_folder, const std::filesystem::path& rel) {
  auto names = split(rel);
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return fail_with(FsErrc::bad_relative);
  auto root = open_root(game_folder);
  if (!root) {
    if (root.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(root.error());
  }
  auto w = walk(root->get(), rel);
  if (!w) return std::unexpected(w.error());
  if (w->kind != EntryKind::File && w->kind != EntryKind::Other) return false;
  if (::unlinkat(w->parent.get(), w->leaf.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return fail_errno();
  }
  return true;
}

void prune_empty_dirs_at(int root_fd, const std::vector<std::filesystem::path>& folders) {
  std::set<std::filesystem::path> candidates;
  for (std::filesystem::path p : folders) {
    // Adds each folder with all its ancestors: "a/b/c" yields a/b/c, a/b and a. The set removes
    // duplicates, and the comparison with parent_path ends the loop for an absolute path, whose
    // root is its own parent.
    for (; !p.empty() && p != p.parent_path(); p = p.parent_path()) candidates.insert(p);
  }
  std::vector<std::filesystem::path> order(candidates.begin(), candidates.end());
  auto depth = [](const std::filesystem::path& p) { return std::distance(p.begin(), p.end()); };
  // Deepest first, because a can only become empty after a/b has gone.
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) { return depth(a) > depth(b); });
  for (const auto& p : order) {
    if (!split(p)) continue;  // nothing absolute or with "..": only folders inside the game folder
    // The folder's own parents are reached without links, and rmdir never follows the last name.
    auto parent = open_folder_at(root_fd, p.parent_path());
    // AT_REMOVEDIR removes only empty folders, so one that still holds files stays, and the
    // ignored error is the normal outcome for it.
    if (parent) ::unlinkat(parent->get(), p.filename().c_str(), AT_REMOVEDIR);
  }
}

void prune_empty_dirs(const std::filesystem::path& game_folder, const std::vector<std::filesystem::path>& folders) {
  try {
    auto root = open_root(game_folder);
    if (root) prune_empty_dirs_at(root->get(), folders);
  } catch (const std::exception&) {
    // Reports nothing by design: a folder left behind is only an empty folder.
  }
}

FsResult<UniqueFd> create_new_file_at(int folder_fd, const std::string& name, unsigned mode, bool readable) {
  const int access = readable ? O_RDWR : O_WRONLY;
  // Two rounds suffice unless something keeps planting; then the last EEXIST is the answer.
  for (int round = 0; round < 3; ++round) {
    UniqueFd fd(::openat(folder_fd, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         static_cast<mode_t>(mode)));
    if (fd) return fd;
    if (errno != EEXIST) return fail_errno();
    if (auto gone = remove_tree_at(folder_fd, name); !gone) return std::unexpected(gone.error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

FsResult<UniqueFd> create_new_file_below(int folder_fd, const std::filesystem::path& rel, unsigned mode,
                                         bool readable) {
  auto names = split(rel);
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return fail_with(FsErrc::bad_relative);
  open_how how{};
  how.flags = static_cast<std::uint64_t>((readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, folder_fd, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  auto parent = open_folder_fast(folder_fd, rel.parent_path());
  if (!parent) return std::unexpected(parent.error());
  return create_new_file_at(parent->get(), names->back(), mode, readable);
}

FsResult<std::string> read_metadata_file(const std::filesystem::path& game_folder, std::string_view name) {
  auto meta = open_meta_folder(game_folder);
  if (!meta) return std::unexpected(meta.error());
  auto fd = open_file_at(meta->get(), std::filesystem::path(std::string(name)));
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxMetadataBytes)
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  auto bytes = read_limited(fd->get(), kMaxMetadataBytes + 1);
  if (bytes && bytes->size() > kMaxMetadataBytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  return bytes;
}

// Readers see either the old file or the complete new one, because the bytes go to "<name>.tmp"
// and the rename comes last. A failure before that leaves the old file untouched and may leave the
// temporary one, which the next write removes through create_new_file_at.
FsResult<void> write_metadata_file(const std::filesystem::path& game_folder, std::string_view name,
                                   std::string_view bytes, Durability durability) {
  auto meta = open_meta_folder(game_folder);
  if (!meta) return std::unexpected(meta.error());
  const std::string final_name(name);
  const std::string tmp_name = final_name + ".tmp";
  auto fd = create_new_file_at(meta->get(), tmp_name, 0644);
  if (!fd) return std::unexpected(fd.error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd->get(), bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    // No progress without an error would otherwise repeat forever.
    if (put == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(put);
  }
  // The sync must precede the rename, or a crash could leave the final name pointing to a file
  // whose data never reached the disk.
  if (durability == Durability::Synced && ::fsync(fd->get()) != 0) return fail_errno();
  // release() gives up ownership first, so the destructor does not close the same number a second
  // time, even when this close fails.
  if (::close(fd->release()) != 0) return fail_errno();
  if (::renameat(meta->get(), tmp_name.c_str(), meta->get(), final_name.c_str()) != 0) return fail_errno();
  return {};
}

}  // namespace ulvo::core
