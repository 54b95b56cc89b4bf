#include "base/data_dir.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "state.hpp"

namespace ulvo {
namespace fs = std::filesystem;
namespace {

fs::path absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  fs::path p(v);
  return p.is_absolute() ? p : fs::path{};
}

fs::path home_dir() {
  if (auto h = absolute_env("HOME"); !h.empty()) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  return {};
}

fs::path local_app_data() {
  if (auto p = absolute_env("LOCALAPPDATA"); !p.empty()) return p;
  if (auto p = absolute_env("XDG_DATA_HOME"); !p.empty()) return p;
  if (auto h = home_dir(); !h.empty()) return h / ".local" / "share";
  return {};
}

// Creates every missing folder of p with mode 0700 (only the ones we make).
void make_private_dirs(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) return;
  if (p.has_parent_path() && p.parent_path() != p) make_private_dirs(p.parent_path());
  ::mkdir(p.c_str(), 0700);
}

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

}  // namespace

fs::path data_dir() {
  fs::path base = local_app_data();
  fs::path dir = base.empty() ? fs::path("ULVO") : base / "ULVO";
  make_private_dirs(dir);
  return dir;
}

fs::path temp_path_for(const fs::path& target) {
  fs::path tmp = target;
  std::string name = target.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    tmp.replace_filename(name + ".tmp");
  else
    tmp.replace_filename(name.substr(0, dot) + ".tmp");
  return tmp;
}

std::error_code write_atomic(const fs::path& target, std::span<const std::byte> bytes) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return ec;
  }
  const fs::path tmp = temp_path_for(target);
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  const auto* p = reinterpret_cast<const char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return ec;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename: otherwise a power loss can leave the new name pointing at an
  // empty file, and device.bin or totp.bin would be lost with it.
  if (::fsync(fd) != 0) {
    auto ec = last_error();
    ::close(fd);
    return ec;
  }
  if (::close(fd) != 0) return last_error();
  if (::rename(tmp.c_str(), target.c_str()) != 0) return last_error();
  // The rename itself lives in the folder; flush it too. A failure here leaves the new content
  // in place, so it is not reported as a failed write.
  (void)fsync_dir(parent);
  return {};
}

std::error_code write_atomic(const fs::path& target, std::string_view text) {
  return write_atomic(target, std::as_bytes(std::span(text.data(), text.size())));
}

fs::path game_dir(const Core& c, std::string_view id) {
  const std::string dir = c.settings.with([](const Settings& s) { return s.games_dir; });
  return fs::path(dir) / fs::path(std::string(id));
}

}  // namespace ulvo
