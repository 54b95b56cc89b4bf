// File access inside a game folder that never follows a link: each component is opened from the
// game folder down with O_NOFOLLOW, and a symbolic link or a mount point anywhere on the way
// counts as a link. FIFOs, sockets and devices are "other" and are never opened for reading.
// The game folder itself is trusted as given (it comes from the settings, not from a manifest).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ulvo/core/error.hpp"  // FsErrc: the errors this layer makes itself

namespace ulvo::core {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { int f = fd_; fd_ = -1; return f; }

 private:
  int fd_ = -1;
};

template <class T>
using FsResult = std::expected<T, std::error_code>;

enum class EntryKind : std::uint8_t {
  Missing,  // nothing there (ENOENT, or ENOTDIR: a file where a folder was expected)
  File,     // a regular file
  Folder,
  Link,     // a symbolic link or a mount point, here or on the way
  Other,    // FIFO, socket, device
};

struct EntryInfo {
  EntryKind kind = EntryKind::Missing;
  std::uint64_t size = 0;      // File only
  std::uint64_t mtime_ns = 0;  // the hash cache's time unit (filetime_to_unix_ns rule)
};

// Opens the game folder itself (following links: it is ours) as an O_PATH folder descriptor.
FsResult<UniqueFd> open_root(const std::filesystem::path& game_folder);

// Metadata of rel below the folder, without following links. Errors other than "missing" are
// passed on (EACCES, EIO, ...).
FsResult<EntryInfo> entry_info(const std::filesystem::path& game_folder, const std::filesystem::path& rel);
FsResult<EntryInfo> entry_info_at(int folder_fd, const std::filesystem::path& rel);

// Metadata of many paths below one folder, each as entry_info_at gives it, keeping the folders
// along the last path open (each opened without following links and checked when first met).
// Paths given in name order then open every folder once and cost one look at the file each.
// A folder replaced after it was opened is still seen as it was when opened.
class EntryInfoReader {
 public:
  explicit EntryInfoReader(int folder_fd) : root_(folder_fd) {}  // folder_fd outlives the reader
  FsResult<EntryInfo> info(const std::filesystem::path& rel);

 private:
  struct Folder {
    std::string name;
    UniqueFd fd;
    std::uint64_t dev = 0;
  };
  int root_;
  std::optional<std::uint64_t> root_dev_;
  std::vector<Folder> open_;  // open_[i] is the i-th folder of the last path
};

// Opens the folder rel below the game folder (empty rel: the game folder) as an O_PATH folder
// descriptor, refusing links (FsErrc::link_in_path) and non-folders (FsErrc::not_a_folder).
FsResult<UniqueFd> open_folder_no_follow(const std::filesystem::path& game_folder,
                                         const std::filesystem::path& rel);
FsResult<UniqueFd> open_folder_at(int folder_fd, const std::filesystem::path& rel);

// open_folder_at in one step where the kernel can promise the same (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV: no link and no mount point anywhere on
// the way). Whatever it refuses, and a kernel without openat2, goes the component-by-component
// way, which also says what stood in the way.
FsResult<UniqueFd> open_folder_fast(int folder_fd, const std::filesystem::path& rel);

// Metadata of the entry name directly inside the folder folder_fd, as entry_info_at gives it,
// from one look at the name (the name itself is not opened).
FsResult<EntryInfo> entry_info_in(int folder_fd, const std::string& name);

// Opens the regular file rel for reading. A link is FsErrc::link_in_path, anything but a regular
// file FsErrc::not_plain_file, a missing one ENOENT.
FsResult<UniqueFd> open_file_no_follow(const std::filesystem::path& game_folder, const std::filesystem::path& rel);
// With writable, the file is open for writing too (never truncated), and one with a second name
// (a hard link, which may lead anywhere) is FsErrc::not_plain_file.
FsResult<UniqueFd> open_file_at(int folder_fd, const std::filesystem::path& rel, bool writable = false);

// Reads a file opened as above up to max_bytes bytes; a caller that expects n bytes passes n + 1
// and treats a longer answer as wrong, so a huge or growing file cannot exhaust memory.
FsResult<std::string> read_limited(int fd, std::uint64_t max_bytes);
FsResult<std::string> read_file_no_follow(const std::filesystem::path& game_folder,
                                          const std::filesystem::path& rel, std::uint64_t max_bytes);

// ---- removal and fresh files, never through a link ----------------------------------------------

// Removes the entry name below the folder folder_fd and, for a folder, everything under it. A link
// (or a mount point) is removed itself, never entered, so a clean-up can never empty a link's
// target; nothing there is success. The first error met is returned after the rest was tried.
FsResult<void> remove_tree_at(int folder_fd, const std::string& name);

// remove_tree_at for rel below the game folder: every folder on the way is reached without links
// (a link on the way is FsErrc::link_in_path and nothing is removed). An empty rel is refused
// (FsErrc::bad_relative): the game folder itself is removed by its owner, not through this.
FsResult<void> remove_tree_no_follow(const std::filesystem::path& game_folder, const std::filesystem::path& rel);

// Deletes the file rel below the game folder when it is one: a regular file, FIFO, socket or
// device is unlinked (a read-only file too: on this platform that is the folder's business) and
// gives true. A folder or a link at rel is left alone, as is the link's target, and gives false;
// so does nothing there or a link on the way. Other failures (a folder that cannot be listed,
// EBUSY, EROFS, ...) are returned.
FsResult<bool> remove_file_no_follow(const std::filesystem::path& game_folder, const std::filesystem::path& rel);

// Removes each listed folder (relative to the game folder) and each of its ancestors when empty,
// the deepest first; the empty path adds nothing and the game folder itself is never removed.
// Folders are reached without links, so a folder behind a link is never removed. Every failure
// is ignored: a folder that still holds something simply stays.
void prune_empty_dirs(const std::filesystem::path& game_folder, const std::vector<std::filesystem::path>& folders);
void prune_empty_dirs_at(int root_fd, const std::vector<std::filesystem::path>& folders);

// Creates name below folder_fd as a new, empty regular file open for writing. Whatever stands at
// the name is removed first without being followed (a file, a link, a hard link to a file
// elsewhere, a FIFO, a folder with everything in it), then the file is made with
// O_CREAT|O_EXCL|O_NOFOLLOW: nothing planted at a work name can redirect, block or refuse our
// write, and no file elsewhere can be truncated through a shared inode.
// With readable, the file is open for reading back too.
FsResult<UniqueFd> create_new_file_at(int folder_fd, const std::string& name, unsigned mode, bool readable = false);

// create_new_file_at for rel below the folder, whose folders exist: in one step where the kernel
// can promise that no link or mount point is on the way (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV) and nothing stands at the name; otherwise the folder is
// reached component by component (a link on the way is FsErrc::link_in_path) and whatever stands
// at the name is removed first.
FsResult<UniqueFd> create_new_file_below(int folder_fd, const std::filesystem::path& rel, unsigned mode,
                                         bool readable = false);

// Metadata files of the game folder's .ulvo folder, which is itself opened without following
// links. Reading is capped at kMaxMetadataBytes, twice the largest manifest the game library
// accepts (64 MiB): what the store writes from one (installed.json, hashes.json) stays below
// that, and a larger file is refused before a byte of it is read. Writing replaces the file
// through "{name}.tmp" (made fresh by create_new_file_at, whatever was planted there) and a
// rename; Synced forces the bytes to disk before the rename (the folder entry is the caller's to
// force).
inline constexpr std::uint64_t kMaxMetadataBytes = std::uint64_t{128} << 20;
FsResult<std::string> read_metadata_file(const std::filesystem::path& game_folder, std::string_view name);
enum class Durability : std::uint8_t { Lazy, Synced };
FsResult<void> write_metadata_file(const std::filesystem::path& game_folder, std::string_view name,
                                   std::string_view bytes, Durability durability);

}  // namespace ulvo::core
