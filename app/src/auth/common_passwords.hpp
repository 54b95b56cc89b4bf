// The built-in list of common passwords (embedded at build time from app/assets): ASCII, one
// entry per line, every line ended by CR LF, in ascending byte order.
#pragma once

#include <string_view>

namespace ulvo {

std::string_view common_passwords();

}  // namespace ulvo
