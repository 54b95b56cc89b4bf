/*
 * Opens the path, checks the open descriptor rather than the path, then reads to end of file,
 * holding both the reported size and the bytes received to `limit`.
 */
#include "base/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ulvo {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

struct Fd {
  int fd;
  ~Fd() {
    // The error being returned has already copied errno when this runs, so close cannot change it.
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path, std::uint64_t limit) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(std::make_error_code(std::errc::file_too_large));

  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size) + 1);  // one more shows a file that grew
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > limit) return std::unexpected(std::make_error_code(std::errc::file_too_large));
      // The buffer stops at limit + 1 bytes: with limit 10 and a file growing from 4 bytes it goes
      // from 5 to 11, and an 11th byte read means too large.
      out.resize(std::min<std::uint64_t>(limit + 1, out.size() * 2 + 4096));
    }
    const ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    // The growth above keeps the requested length over zero, so 0 means end of file.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  out.resize(got);
  return out;
}

}  // namespace ulvo
