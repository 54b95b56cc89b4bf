// Machine facts the target platform gives by name.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace ulvo::platform {

// The computer's name: the host name, or empty when the system gives none.
std::string computer_name();

// The home folder the passwd database names for the user, or none. Safe to call from any
// number of threads at once (getpwuid's answer lives in one buffer for the whole process).
std::optional<std::string> passwd_home(uid_t uid);

}  // namespace ulvo::platform
