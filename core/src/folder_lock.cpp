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

using detail::last_error;

namespace {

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

// The lock is ours only while .ulvo is still the folder we locked: a holder before us may have
// removed it (an uninstall) after we opened it.
bool still_there(const std::filesystem::path& game_folder, int fd) {
  auto root = open_root(game_folder);
  struct stat named {}, held {};
  return root && ::fstatat(root->get(), std::string(kMetaFolder).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

}  // namespace

StoreResult<FolderLock> lock_game_folder(const std::filesystem::path& game_folder, const LockOptions& options) {
  using namespace std::chrono_literals;
  // A holder that removes .ulvo (an uninstall) can take it away between our making and our
  // opening it; each such race starts the attempt over, and only a steady failure is reported.
  int vanished = 0;
  for (;;) {
    auto meta = meta_folder(game_folder, options.create_meta);
    if (!meta && options.create_meta && meta.error().kind == StoreErrorKind::Io &&
        meta.error().code == std::errc::no_such_file_or_directory && ++vanished < 100) {
      continue;
    }
    if (!meta) return std::unexpected(meta.error());
    if (!*meta) return FolderLock();
    // flock needs a descriptor that can read; the O_PATH one cannot be locked.
    UniqueFd fd(::openat(meta->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) continue;  // removed by its holder just now: start over
      return store_fail(StoreError::io(last_error()));
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return store_fail(StoreError::io(last_error()));
      if (!options.wait) return store_fail(StoreError::io(make_error_code(FsErrc::in_use)));
      if (options.cancel && options.cancel->load()) return store_fail(StoreError::cancelled());
      std::this_thread::sleep_for(20ms);
    }
    if (still_there(game_folder, fd.get())) return FolderLock(std::move(fd));
  }
}

}  // namespace ulvo::core
