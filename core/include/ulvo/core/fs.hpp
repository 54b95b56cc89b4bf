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

// Opens the regular file rel for reading. A link is FsErrc::link_in_path, anything but a regular
// file FsErrc::not_plain_file, a missing one ENOENT.
FsResult<UniqueFd> open_file_no_follow(const std::filesystem::path& game_folder, const std::filesystem::path& rel);
FsResult<UniqueFd> open_file_at(int folder_fd, const std::filesystem::path& rel);

// Reads a file opened as above up to max_bytes bytes; a caller that expects n bytes passes n + 1
// and treats a longer answer as wrong, so a huge or growing file cannot exhaust memory.
FsResult<std::string> read_limited(int fd, std::uint64_t max_bytes);
FsResult<std::string> read_file_no_follow(const std::filesystem::path& game_folder,
                                          const std::filesystem::path& rel, std::uint64_t max_bytes);

// Metadata files of the game folder's .ulvo folder, which is itself opened without following
// links. Reading is capped at kMaxMetadataBytes. Writing replaces the file through "{name}.tmp"
// and a rename; durable forces the bytes to disk before the rename.
inline constexpr std::uint64_t kMaxMetadataBytes = std::uint64_t{1} << 30;
FsResult<std::string> read_metadata_file(const std::filesystem::path& game_folder, std::string_view name);
enum class Durability : std::uint8_t { Lazy, Synced };
FsResult<void> write_metadata_file(const std::filesystem::path& game_folder, std::string_view name,
                                   std::string_view bytes, Durability durability);

}  // namespace ulvo::core
