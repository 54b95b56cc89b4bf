// Machine facts the target platform gives by name.
#pragma once

#include <string>

namespace ulvo::platform {

// The computer's name: the host name, else the COMPUTERNAME variable, else empty.
std::string computer_name();

}  // namespace ulvo::platform
