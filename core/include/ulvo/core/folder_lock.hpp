// One writer at a time per game folder. Every part of the store that changes a game folder
// (install, update, repair, verify's rebuild of the hash cache) takes this lock first, and so must
// every other writer of a game folder (uninstall, the clean-up of a cancelled download, a repair's
// edit of hashes.json): two writers at once would delete each other's stage and chunks and
// overwrite each other's hash cache.
//
// The lock is an advisory lock (flock) on the file "lock" in the game folder's .ulvo folder. It is
// held by an open file, so it is released when its holder ends, crashed or not, and it excludes
// other threads of this process as well as other processes. The lock file is removed on release,
// so a finished job leaves no trace of it; a holder may also remove the whole .ulvo folder
// (uninstall) while it holds the lock, and a waiter then takes a lock on a fresh file.
#pragma once

#include <filesystem>

#include "ulvo/core/error.hpp"
#include "ulvo/core/fs.hpp"
#include "ulvo/core/install.hpp"

namespace ulvo::core {

inline constexpr std::string_view kLockFile = "lock";

// A held lock (or none, see held()). Moving hands the lock over; destruction releases it.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(UniqueFd meta, UniqueFd file) : meta_(std::move(meta)), file_(std::move(file)) {}
  FolderLock(FolderLock&&) noexcept = default;
  FolderLock& operator=(FolderLock&& o) noexcept {
    if (this != &o) {
      release();
      meta_ = std::move(o.meta_);
      file_ = std::move(o.file_);
    }
    return *this;
  }
  ~FolderLock() { release(); }

  // False when the folder had no .ulvo folder to hold a lock and none was to be made.
  bool held() const { return static_cast<bool>(file_); }
  // Removes the lock file and releases the lock; nothing when none is held.
  void release();

 private:
  UniqueFd meta_;  // .ulvo, for removing the lock file by name
  UniqueFd file_;
};

struct LockOptions {
  // Wait until the lock is free (checking cancel every 20 ms), or fail at once with Io
  // FsErrc::in_use: "io: the game folder is in use by another install, update, check or removal".
  bool wait = true;
  // Make the game folder and its .ulvo folder when missing (an install). Without it, a folder with
  // no .ulvo (or a .ulvo that is a link or a file) gives a lock that is not held: such a folder
  // holds no work of the store, and the caller must then write nothing into .ulvo.
  bool create_meta = false;
  // While waiting: a raised flag ends the wait with Cancelled. May be null.
  const CancelFlag* cancel = nullptr;
};

// Takes the lock of the game folder. The .ulvo folder is opened without following links; whatever
// was planted at the lock file's name (a link, FIFO or folder) is removed and a fresh file made.
// Errors: Io (the system's error, or FsErrc::in_use when not waiting), Cancelled.
// install_manifest and verify_install take it themselves: never hold it around a call to them.
StoreResult<FolderLock> lock_game_folder(const std::filesystem::path& game_folder, const LockOptions& options = {});

}  // namespace ulvo::core
