// One writer at a time per game folder. Every part of the store that changes a game folder
// (install, update, repair, verify's rebuild of the hash cache) takes this lock first, and so must
// every other writer of a game folder (uninstall, the clean-up of a cancelled download, a repair's
// edit of hashes.json): two writers at once would delete each other's stage and chunks and
// overwrite each other's hash cache.
//
// The lock is an advisory lock (flock) on the game folder's .ulvo folder itself, held through an
// open descriptor of it: it is released when its holder ends, crashed or not, and it excludes other
// threads of this process as well as other processes. Nothing is written for it, so a folder
// looks the same with or without a holder. A holder may remove the whole .ulvo folder (uninstall)
// while it holds the lock; a waiter then finds the folder gone or new when its turn comes, and
// starts over with what is there. (A lock file inside .ulvo would not do: a waiter could make a
// new one in a .ulvo being removed, and two writers would each hold a lock.)
#pragma once

#include <filesystem>

#include "ulvo/core/error.hpp"
#include "ulvo/core/fs.hpp"
#include "ulvo/core/install.hpp"

namespace ulvo::core {

// A held lock (or none, see held()). Moving hands the lock over; destruction releases it.
class FolderLock {
 public:
  FolderLock() = default;
  explicit FolderLock(UniqueFd meta) : meta_(std::move(meta)) {}

  // False when the folder had no .ulvo folder to hold a lock and none was to be made.
  bool held() const { return static_cast<bool>(meta_); }
  // Releases the lock; nothing when none is held.
  void release() { meta_ = UniqueFd(); }

 private:
  UniqueFd meta_;  // .ulvo, opened for reading and locked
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

// Takes the lock of the game folder. The .ulvo folder is reached without following links (with
// create_meta, a link in its place is replaced by a real folder, as an install does).
// Errors: Io (the system's error, or FsErrc::in_use when not waiting), Cancelled.
// install_manifest and verify_install take it themselves: never hold it around a call to them.
StoreResult<FolderLock> lock_game_folder(const std::filesystem::path& game_folder, const LockOptions& options = {});

}  // namespace ulvo::core
