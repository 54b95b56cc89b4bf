#include "ulvo/core/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "ulvo/core/hash.hpp"
#include "ulvo/core/manifest.hpp"

namespace ulvo::core {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }
std::unexpected<std::error_code> fail_errno() { return std::unexpected(last_error()); }
std::unexpected<std::error_code> fail_with(FsErrc e) { return std::unexpected(make_error_code(e)); }

struct Stat {
  std::uint16_t mode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool mount_root = false;
};

FsResult<Stat> stat_fd(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_INO, &sx) != 0)
    return fail_errno();
  Stat st;
  st.mode = sx.stx_mode;
  st.size = sx.stx_size;
  st.mtime_sec = sx.stx_mtime.tv_sec;
  st.mtime_nsec = sx.stx_mtime.tv_nsec;
  st.dev = (std::uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor;
  st.ino = sx.stx_ino;
  st.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return st;
}

// A mount point counts as a link: it leads somewhere the game folder does not hold. Kernels
// without the mount-root attribute still show a mounted folder as a change of device (files are
// not compared: overlay file systems report the device of the layer a file lives on).
EntryKind classify(const Stat& st, std::uint64_t parent_dev) {
  if (S_ISLNK(st.mode) || st.mount_root || (S_ISDIR(st.mode) && st.dev != parent_dev)) return EntryKind::Link;
  if (S_ISDIR(st.mode)) return EntryKind::Folder;
  if (S_ISREG(st.mode)) return EntryKind::File;
  return EntryKind::Other;
}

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

// Opens each component below folder_fd with O_PATH | O_NOFOLLOW and looks at what was opened
// (not at the name again), so nothing can be swapped in between the look and the use.
FsResult<Walked> walk(int folder_fd, const std::filesystem::path& rel) {
  auto names = split(rel);
  if (!names) return std::unexpected(names.error());
  auto root_st = stat_fd(folder_fd);
  if (!root_st) return std::unexpected(root_st.error());

  Walked w;
  if (names->empty()) {
    auto d = dup_fd(folder_fd);
    if (!d) return std::unexpected(d.error());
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
    UniqueFd fd(::openat(cur, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT || errno == ENOTDIR) return Walked{};  // missing
      return fail_errno();
    }
    auto st = stat_fd(fd.get());
    if (!st) return std::unexpected(st.error());
    const EntryKind kind = classify(*st, dev);
    if (i + 1 == names->size()) {
      if (owned) {
        w.parent = std::move(owned);
      } else {
        auto d = dup_fd(folder_fd);
        if (!d) return std::unexpected(d.error());
        w.parent = std::move(*d);
      }
      w.kind = kind;
      w.fd = std::move(fd);
      w.st = *st;
      w.leaf = name;
      return w;
    }
    if (kind == EntryKind::Link) {
      w.kind = EntryKind::Link;
      return w;
    }
    if (kind != EntryKind::Folder) return Walked{};  // a file where a folder should be: missing
    owned = std::move(fd);
    cur = owned.get();
    dev = st->dev;
  }
  return Walked{};
}

EntryInfo info_of(const Walked& w) {
  EntryInfo info;
  info.kind = w.kind;
  if (w.kind == EntryKind::File || w.kind == EntryKind::Folder) {
    info.size = w.kind == EntryKind::File ? w.st.size : 0;
    info.mtime_ns = unix_time_to_ns(w.st.mtime_sec, w.st.mtime_nsec);
  }
  return info;
}

FsResult<UniqueFd> open_meta_folder(const std::filesystem::path& game_folder) {
  return open_folder_no_follow(game_folder, std::filesystem::path(std::string(kMetaFolder)));
}

}  // namespace

FsResult<UniqueFd> open_root(const std::filesystem::path& game_folder) {
  UniqueFd fd(::open(game_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_errno();
  return fd;
}

FsResult<EntryInfo> entry_info_at(int folder_fd, const std::filesystem::path& rel) {
  auto w = walk(folder_fd, rel);
  if (!w) return std::unexpected(w.error());
  return info_of(*w);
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

FsResult<UniqueFd> open_folder_no_follow(const std::filesystem::path& game_folder, const std::filesystem::path& rel) {
  auto root = open_root(game_folder);
  if (!root) return std::unexpected(root.error());
  return open_folder_at(root->get(), rel);
}

FsResult<UniqueFd> open_file_at(int folder_fd, const std::filesystem::path& rel) {
  auto w = walk(folder_fd, rel);
  if (!w) return std::unexpected(w.error());
  switch (w->kind) {
    case EntryKind::File: break;
    case EntryKind::Missing: return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    case EntryKind::Link: return fail_with(FsErrc::link_in_path);
    default: return fail_with(FsErrc::not_plain_file);
  }
  // O_PATH gives no reading; open the name again and make sure it is still the same file.
  // O_NONBLOCK keeps a FIFO swapped in meanwhile from blocking the open.
  UniqueFd fd(::openat(w->parent.get(), w->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return fail_with(FsErrc::link_in_path);
    return fail_errno();
  }
  auto st = stat_fd(fd.get());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->mode) || st->dev != w->st.dev || st->ino != w->st.ino) return fail_with(FsErrc::not_plain_file);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

FsResult<UniqueFd> open_file_no_follow(const std::filesystem::path& game_folder, const std::filesystem::path& rel) {
  auto root = open_root(game_folder);
  if (!root) return std::unexpected(root.error());
  return open_file_at(root->get(), rel);
}

FsResult<std::string> read_limited(int fd, std::uint64_t max_bytes) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
  constexpr std::size_t kStep = 65536;
  while (out.size() < max_bytes) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, max_bytes - out.size()));
    const std::size_t old = out.size();
    out.resize(old + want);
    const ssize_t got = ::read(fd, out.data() + old, want);
    if (got < 0) {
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

FsResult<std::string> read_metadata_file(const std::filesystem::path& game_folder, std::string_view name) {
  auto meta = open_meta_folder(game_folder);
  if (!meta) return std::unexpected(meta.error());
  auto fd = open_file_at(meta->get(), std::filesystem::path(std::string(name)));
  if (!fd) return std::unexpected(fd.error());
  auto bytes = read_limited(fd->get(), kMaxMetadataBytes + 1);
  if (bytes && bytes->size() > kMaxMetadataBytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  return bytes;
}

FsResult<void> write_metadata_file(const std::filesystem::path& game_folder, std::string_view name,
                                   std::string_view bytes, Durability durability) {
  auto meta = open_meta_folder(game_folder);
  if (!meta) return std::unexpected(meta.error());
  const std::string final_name(name);
  const std::string tmp_name = final_name + ".tmp";
  // O_NOFOLLOW: a planted link is not written through; O_NONBLOCK: a planted FIFO cannot block.
  UniqueFd fd(::openat(meta->get(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       0644));
  if (!fd) {
    if (errno == ELOOP) return fail_with(FsErrc::link_in_path);
    return fail_errno();
  }
  auto st = stat_fd(fd.get());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->mode)) return fail_with(FsErrc::not_plain_file);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (put == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(put);
  }
  if (durability == Durability::Synced && ::fsync(fd.get()) != 0) return fail_errno();
  if (::close(fd.release()) != 0) return fail_errno();
  if (::renameat(meta->get(), tmp_name.c_str(), meta->get(), final_name.c_str()) != 0) return fail_errno();
  return {};
}

}  // namespace ulvo::core
