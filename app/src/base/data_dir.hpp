// The data folder, whole-file atomic replacement, and the folder of one game.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace ulvo {

struct Core;

// Where the base of the data folder can come from; each is used only when absolute.
struct DataDirSources {
  std::optional<std::string> local_app_data;  // $LOCALAPPDATA
  std::optional<std::string> xdg_data_home;   // $XDG_DATA_HOME
  std::optional<std::string> home;            // $HOME
  std::optional<std::string> passwd_home;     // the user's home folder in the passwd database
};
DataDirSources data_dir_sources();

// The folder that holds the data folder: LOCALAPPDATA, else XDG_DATA_HOME, else the home
// folder's .local/share (HOME, else the passwd entry); none when no source is absolute. Never
// a relative folder, which would put the data wherever the program was started.
std::optional<std::filesystem::path> data_dir_base(const DataDirSources& sources);

// ULVO inside that folder, created (0700) when missing. Refused, with a sentence for the user,
// when there is no base, or when the folder is there but another user's. The user's own folder
// that others may enter is made 0700. A folder that cannot be made is no refusal: the caller's
// own file work then fails.
std::expected<std::filesystem::path, std::string> find_data_dir(const DataDirSources& sources = data_dir_sources());

// find_data_dir() on each call. When it refuses (the start-up step does not let the program run
// then), a path under which nothing can be read or made, so no file ever lands elsewhere.
std::filesystem::path data_dir();

// The temporary sibling write_atomic uses: the extension replaced by "tmp" (".tmp" appended
// when there is none; a leading dot is no extension).
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Replaces the file whole: parents created, bytes written to the temporary sibling (whatever
// stood at that name removed, the file made new with mode 0600), flushed, renamed over the
// target, and the folder flushed, so a reader sees the old or the new content and a crash
// cannot leave an empty file.
std::error_code write_atomic(const std::filesystem::path& target, std::span<const std::byte> bytes);
std::error_code write_atomic(const std::filesystem::path& target, std::string_view text);

// games_dir (read under the settings lock) joined with the id. Not created, not looked at.
std::filesystem::path game_dir(const Core& c, std::string_view id);

}  // namespace ulvo
