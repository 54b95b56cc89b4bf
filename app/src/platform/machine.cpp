#include "platform/machine.hpp"

#include <unistd.h>

#include <climits>

namespace ulvo::platform {

std::string computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // No fallback here: the device name looks at COMPUTERNAME itself, and only takes it when it
  // is valid text.
  if (gethostname(buf, sizeof buf - 1) == 0) return buf;
  return {};
}

}  // namespace ulvo::platform
