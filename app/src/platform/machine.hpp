// Machine facts the target platform gives by name.
#pragma once

#include <string>

namespace ulvo::platform {

// The computer's name: the host name, or empty when the system gives none.
std::string computer_name();

}  // namespace ulvo::platform
