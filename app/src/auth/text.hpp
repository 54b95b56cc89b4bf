// Unicode text rules shared by the account code: white space is Unicode White_Space, lower-casing
// is the full Unicode mapping (context rules included, no locale), and lengths count scalar
// values. Input is UTF-8; an invalid sequence reads as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace ulvo {

std::string_view trim_white_space(std::string_view text);
std::string unicode_lower(std::string_view text);
// For a password: every buffer on the way is wiped.
Secret unicode_lower_secret(std::string_view text);
std::size_t scalar_count(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace ulvo
