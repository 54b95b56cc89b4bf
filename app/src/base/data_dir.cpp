#include "base/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/machine.hpp"
#include "state.hpp"

namespace ulvo {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> absolute(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->front() != '/') return std::nullopt;
  return fs::path(*text);
}

// Not a folder of this system: every open and mkdir under it fails (ENOTDIR).
const fs::path kNowhere = "/dev/null/ULVO";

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

DataDirSources data_dir_sources() {
  DataDirSources s{.local_app_data = env_text("LOCALAPPDATA"),
                   .xdg_data_home = env_text("XDG_DATA_HOME"),
                   .home = env_text("HOME"),
                   .passwd_home = std::nullopt};
  s.passwd_home = platform::passwd_home(::geteuid());
  return s;
}

std::optional<fs::path> data_dir_base(const DataDirSources& sources) {
  if (auto p = absolute(sources.local_app_data)) return p;
  if (auto p = absolute(sources.xdg_data_home)) return p;
  if (auto h = absolute(sources.home)) return *h / ".local" / "share";
  if (auto h = absolute(sources.passwd_home)) return *h / ".local" / "share";
  return std::nullopt;
}

std::expected<fs::path, std::string> find_data_dir(const DataDirSources& sources) {
  const auto base = data_dir_base(sources);
  if (!base)
    return std::unexpected(
        "ULVO cannot tell where to keep its data. Set HOME or XDG_DATA_HOME to an absolute folder.");
  const fs::path dir = *base / "ULVO";
  make_private_dirs(dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return dir;  // not made: the caller's file work fails
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format(
        "The data folder {} belongs to another user. Remove it, or set XDG_DATA_HOME to a folder of your own.",
        dir.string()));
  // Device key and authenticator live here: nobody else may even list them.
  if (S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return std::unexpected(
        fmt::format("ULVO could not make its data folder {} private: {}", dir.string(), std::strerror(errno)));
  return dir;
}

fs::path data_dir() {
  auto dir = find_data_dir();
  return dir ? *dir : kNowhere;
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
  // Whatever stands at the temporary name goes (the name, never what a link points at), and
  // the file is made new: writing into one found there would write through a planted hard link
  // into another file, and keep that file's mode. Should another be planted in between, the
  // exclusive create fails rather than write into it.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return last_error();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
