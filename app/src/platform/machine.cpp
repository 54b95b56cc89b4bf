#include "platform/machine.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace ulvo::platform {

std::string computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return buf;
  if (const char* v = std::getenv("COMPUTERNAME")) return v;
  return {};
}

}  // namespace ulvo::platform
