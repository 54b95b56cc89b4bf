#include "ulvo/core/folder_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "install_internal.hpp"
#include "ulvo/core/manifest.hpp"

namespace ulvo::core {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

const std::string kLockName(kLockFile);

// The .ulvo folder, or no descriptor when there is none to lock in.
StoreResult<UniqueFd> meta_folder(const std::filesystem::path& game_folder, bool create) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(game_folder, ec);
    if (ec) return store_fail(StoreError::io(ec));
    auto root = open_root(game_folder);
    if (!root) return store_fail(StoreError::io(root.error()));
    auto meta = detail::own_folder_at(root->get(), std::string(kMetaFolder));
    if (!meta) return store_fail(StoreError::io(meta.error()));
    return std::move(*meta);
  }
  auto meta = open_folder_no_follow(game_folder, std::string(kMetaFolder));
  if (!meta) {
    const std::error_code e = meta.error();
    if (e == std::errc::no_such_file_or_directory || e == FsErrc::link_in_path || e == FsErrc::not_a_folder)
      return UniqueFd();
    return store_fail(StoreError::io(e));
  }
  return std::move(*meta);
}

// Opens the lock file, made fresh when what stands at its name is no regular file.
FsResult<UniqueFd> open_lock_file(int meta_fd) {
  for (int round = 0; round < 3; ++round) {
    UniqueFd fd(::openat(meta_fd, kLockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd;
    if (!fd && errno != ELOOP && errno != EISDIR && errno != ENXIO) return std::unexpected(last_error());
    fd = UniqueFd();
    if (auto gone = remove_tree_at(meta_fd, kLockName); !gone) return std::unexpected(gone.error());
  }
  return std::unexpected(make_error_code(FsErrc::not_plain_file));
}

// The lock is ours only while the name still leads to the file we locked: a holder before us may
// have removed it (on release, or with the whole .ulvo folder) after we opened it.
bool still_named(int meta_fd, int fd) {
  struct stat named {}, held {};
  return ::fstatat(meta_fd, kLockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

}  // namespace

void FolderLock::release() {
  if (!file_) return;
  // Removed while still held, so that nobody can take the name's lock and then lose it to us.
  if (still_named(meta_.get(), file_.get())) ::unlinkat(meta_.get(), kLockName.c_str(), 0);
  file_ = UniqueFd();
  meta_ = UniqueFd();
}

StoreResult<FolderLock> lock_game_folder(const std::filesystem::path& game_folder, const LockOptions& options) {
  using namespace std::chrono_literals;
  for (;;) {
    auto meta = meta_folder(game_folder, options.create_meta);
    if (!meta) return std::unexpected(meta.error());
    if (!*meta) return FolderLock();
    auto fd = open_lock_file(meta->get());
    if (!fd) return store_fail(StoreError::io(fd.error()));
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return store_fail(StoreError::io(last_error()));
      if (!options.wait) return store_fail(StoreError::io(make_error_code(FsErrc::in_use)));
      if (options.cancel && options.cancel->load()) return store_fail(StoreError::cancelled());
      std::this_thread::sleep_for(20ms);
    }
    if (still_named(meta->get(), fd->get())) return FolderLock(std::move(*meta), std::move(*fd));
  }
}

}  // namespace ulvo::core
