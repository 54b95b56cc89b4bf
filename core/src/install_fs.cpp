/*
 * Folder and file primitives that resolve one name at a time against an open descriptor, so a path
 * is not looked up again from its start. The folder functions look at an entry, remove or create
 * it where allowed, then open it, and that open has the last word on what is there. Descriptors
 * come back owned by the caller, while the ones passed in stay open and stay the caller's.
 */
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install_internal.hpp"

namespace ulvo::core::detail {

std::string leaf_of(const std::filesystem::path& rel) { return rel.filename().native(); }

FsResult<UniqueFd> own_folder_at(int parent_fd, const std::string& name, Planted planted) {
  auto info = entry_info_at(parent_fd, name);
  if (!info) return std::unexpected(info.error());
  // A real folder is kept with its contents. With Planted::Refuse a plain file is left alone too,
  // and the open at the end reports it.
  const bool replace = info->kind == EntryKind::Link ||
                       (planted == Planted::Replace && (info->kind == EntryKind::File || info->kind == EntryKind::Other));
  // ENOENT means the entry vanished since the look, which is the wanted state anyway.
  if (replace && ::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
  if (replace || info->kind == EntryKind::Missing) {
    if (::mkdirat(parent_fd, name.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  return open_folder_at(parent_fd, name);
}

StoreResult<UniqueFd> create_parents_no_links(int base_fd, const std::filesystem::path& shown,
                                              const std::filesystem::path& rel) {
  // Mostly the folders are there already: one look, and only what it refuses goes step by step.
  if (rel.has_parent_path()) {
    // The error of a failed fast open is dropped, since the walk below finds the cause again or
    // creates what is missing.
    if (auto there = open_folder_fast(base_fd, rel.parent_path())) return std::move(*there);
  }
  // The empty path opens the base itself, giving cur a descriptor of its own; when rel has no
  // parent, this is the result.
  auto cur = open_folder_at(base_fd, {});
  if (!cur) return store_fail(StoreError::io(cur.error()));
  std::filesystem::path so_far = shown;
  for (const auto& part : rel.parent_path()) {
    const std::string name = part.native();
    so_far /= part;
    auto info = entry_info_at(cur->get(), name);
    if (!info) return store_fail(StoreError::io(info.error()));
    switch (info->kind) {
      case EntryKind::Link: return store_fail(StoreError::unsafe_path(so_far.string() + ": link inside install folder"));
      case EntryKind::File:
      case EntryKind::Other: return store_fail(StoreError::io(so_far.string() + " is not a folder"));
      case EntryKind::Missing:
        if (::mkdirat(cur->get(), name.c_str(), 0755) != 0 && errno != EEXIST)
          return store_fail(StoreError::io(last_error()));
        break;
      case EntryKind::Folder: break;
    }
    // The entry may have changed since the look, or another thread may have made it (EEXIST
    // above), so a link is checked for again here.
    auto next = open_folder_at(cur->get(), name);
    if (!next) {
      if (next.error() == FsErrc::link_in_path)
        return store_fail(StoreError::unsafe_path(so_far.string() + ": link inside install folder"));
      return store_fail(StoreError::io(next.error()));
    }
    cur = std::move(next);
  }
  return std::move(*cur);
}

FsResult<UniqueFd> open_folder_readable(int base_fd, const std::filesystem::path& rel) {
  auto path_fd = open_folder_at(base_fd, rel);
  if (!path_fd) return std::unexpected(path_fd.error());
  // An O_PATH descriptor can be neither read nor synced; opening "." through it reaches the same
  // folder without resolving its name again.
  UniqueFd fd(::openat(path_fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

StoreResult<UniqueFd> create_file_at(int folder_fd, const std::string& name, mode_t mode) {
  auto fd = create_new_file_at(folder_fd, name, mode);
  if (!fd) return store_fail(StoreError::io(fd.error()));
  return std::move(*fd);
}

StoreStatus write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return store_fail(StoreError::io(last_error()));
    }
    if (put == 0) return store_fail(StoreError::io(std::string("failed to write whole buffer")));
    // A short write is normal: if 4 of 10 bytes went out, the next turn offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

std::size_t chunk_at(const std::vector<Chunk>& chunks, std::uint64_t pos) {
  // Binary search, so chunk ends must not decrease. With chunks [0,4) and [4,8), pos 3 gives 0,
  // pos 4 gives 1 and pos 8 gives 2, which callers must not index.
  auto it = std::partition_point(chunks.begin(), chunks.end(),
                                 [pos](const Chunk& c) { return c.offset + c.size <= pos; });
  return static_cast<std::size_t>(it - chunks.begin());
}

}  // namespace ulvo::core::detail
