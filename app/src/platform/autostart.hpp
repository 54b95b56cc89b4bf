// Start at login: an XDG autostart entry, ULVO.desktop, that starts this program with --tray.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace ulvo::platform {

// $XDG_CONFIG_HOME/autostart when XDG_CONFIG_HOME is absolute, else ~/.config/autostart; empty
// when no home folder is known.
std::filesystem::path autostart_dir();

// The running program's full path (/proc/self/exe).
std::expected<std::filesystem::path, std::error_code> running_program();

// The path a process's exe link names (/proc/PID/exe), only while that path still is the
// process's program: after the file was deleted or replaced, the link names something else (its
// text then ends in " (deleted)"), and that fails as a missing file.
std::expected<std::filesystem::path, std::error_code> program_behind(const std::filesystem::path& exe_link);

// Why an entry cannot be written for a program path.
enum class EntryRefusal {
  ControlCharacter,  // a newline or another control character cannot live in a key-file value
  NotUtf8,           // key-file values are UTF-8; other bytes would be read back differently
};

// The whole desktop entry that starts `program --tray`, with Exec quoted and escaped by the
// desktop-entry rules.
std::expected<std::string, EntryRefusal> autostart_entry(const std::filesystem::path& program);

// Writes the entry through write_atomic; deletes it. Deleting an entry that is not there succeeds.
std::error_code write_autostart_entry(const std::string& entry);
std::error_code remove_autostart_entry();

}  // namespace ulvo::platform
