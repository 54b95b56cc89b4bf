#include "platform/autostart.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/data_dir.hpp"
#include "platform/machine.hpp"

namespace ulvo::platform {
namespace fs = std::filesystem;
namespace {

fs::path absolute_env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return {};
  return v;
}

fs::path config_home() {
  if (auto p = absolute_env_path("XDG_CONFIG_HOME"); !p.empty()) return p;
  fs::path home = absolute_env_path("HOME");
  if (home.empty()) {
    const auto pw = passwd_home(::getuid());
    if (!pw || !pw->starts_with('/')) return {};
    home = *pw;
  }
  return home / ".config";
}

// One argument of Exec, quoted: inside double quotes the desktop-entry rules escape ", `, $ and
// \ with a backslash, and a literal % is always written %% (field codes are expanded anywhere).
std::string quote_exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char ch : arg) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') out += '\\';
    if (ch == '%') out += '%';
    out += ch;
  }
  out += '"';
  return out;
}

// A key-file string value: backslashes are escapes of the file format itself, so each one of
// the Exec text is doubled once more. Control characters never get here.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace

fs::path autostart_dir() {
  fs::path base = config_home();
  return base.empty() ? fs::path{} : base / "autostart";
}

std::expected<fs::path, std::error_code> running_program() { return program_behind("/proc/self/exe"); }

std::expected<fs::path, std::error_code> program_behind(const fs::path& exe_link) {
  std::error_code ec;
  fs::path p = fs::read_symlink(exe_link, ec);
  if (ec) return std::unexpected(ec);
  // The link itself leads to the running file whatever its name; the path text must lead to
  // the same file, or start at login would name a program that is gone or another one.
  struct stat running {}, named {};
  if (::stat(exe_link.c_str(), &running) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (::stat(p.c_str(), &named) != 0 || named.st_dev != running.st_dev || named.st_ino != running.st_ino)
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return p;
}

std::expected<std::string, EntryRefusal> autostart_entry(const fs::path& program) {
  const std::string& bytes = program.native();
  for (unsigned char ch : bytes)
    if (ch < 0x20 || ch == 0x7F) return std::unexpected(EntryRefusal::ControlCharacter);
  if (!g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
    return std::unexpected(EntryRefusal::NotUtf8);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=ULVO\n"
         "Exec=" + escape_value(quote_exec_argument(bytes)) + " --tray\n"
         "Terminal=false\n";
}

std::error_code write_autostart_entry(const std::string& entry) {
  fs::path dir = autostart_dir();
  if (dir.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  return write_atomic(dir / "ULVO.desktop", entry);
}

std::error_code remove_autostart_entry() {
  fs::path dir = autostart_dir();
  if (dir.empty()) return {};  // no home: there is no entry either
  if (::unlink((dir / "ULVO.desktop").c_str()) != 0 && errno != ENOENT)
    return {errno, std::system_category()};
  return {};
}

}  // namespace ulvo::platform
