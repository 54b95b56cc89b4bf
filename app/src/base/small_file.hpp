// Reading one of the program's small files whole (settings, lists, cached pictures, extra roots).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace ulvo {

// The whole file, or why not. Opened without blocking, so a FIFO or a device planted in its
// place cannot hang the caller; anything but a regular file is refused (EISDIR for a folder,
// EINVAL otherwise), and so is a file of more than `limit` bytes (EFBIG), also one that grows
// past it while being read.
std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace ulvo
