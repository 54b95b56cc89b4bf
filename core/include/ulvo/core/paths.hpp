// The one gate for every manifest path before a file of a game folder is read, written or
// deleted. The rules are those of Windows file names and hold on every platform, so a manifest
// accepted here installs safely on the target platform too.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ulvo/core/error.hpp"

namespace ulvo::core {

inline constexpr std::size_t kMaxComponentUnits = 255;  // UTF-16 code units per name

// The relative path of the platform, or UnsafePath "{path}: {reason}".
StoreResult<std::filesystem::path> check_rel_path(std::string_view manifest_path);

// True when the component names a Windows device (CON, nul.txt, COM1, LPT², ...).
bool is_reserved_windows_name(std::string_view component);

// The comparison key of a path where letter case does not count: full Unicode lower-case
// mapping in the root locale (final sigma included). Bytes that are not UTF-8 become U+FFFD.
std::string lower_key(std::string_view utf8);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

}  // namespace ulvo::core
