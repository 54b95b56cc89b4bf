// The data folder, whole-file atomic replacement, and the folder of one game.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace ulvo {

struct Core;

// ULVO inside the user's local application-data folder: $LOCALAPPDATA when it is set to an
// absolute path, else $XDG_DATA_HOME when absolute, else ~/.local/share. Never a shared temporary
// folder. Created (0700) on each call; a failure to create shows in the caller's own file work.
std::filesystem::path data_dir();

// The temporary sibling write_atomic uses: the extension replaced by "tmp" (".tmp" appended
// when there is none; a leading dot is no extension).
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Replaces the file whole: parents created, bytes written to the temporary sibling (opened
// without following links, mode 0600), flushed, renamed over the target, and the folder flushed,
// so a reader sees the old or the new content and a crash cannot leave an empty file.
std::error_code write_atomic(const std::filesystem::path& target, std::span<const std::byte> bytes);
std::error_code write_atomic(const std::filesystem::path& target, std::string_view text);

// games_dir (read under the settings lock) joined with the id. Not created, not looked at.
std::filesystem::path game_dir(const Core& c, std::string_view id);

}  // namespace ulvo
