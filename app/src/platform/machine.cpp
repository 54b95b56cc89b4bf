#include "platform/machine.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace ulvo::platform {

std::string computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // No fallback here: the device name looks at COMPUTERNAME itself, and only takes it when it
  // is valid text.
  if (gethostname(buf, sizeof buf - 1) == 0) return buf;
  return {};
}

std::optional<std::string> passwd_home(uid_t uid) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

}  // namespace ulvo::platform
