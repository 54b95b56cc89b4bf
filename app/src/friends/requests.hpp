// Friend requests, the answers to them and friend codes: what a typed friend code or user name
// becomes on the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace ulvo {

// A friend code: four code characters, "-", four code characters. The code characters are 2 to 9
// and A to Z without I, L and O, so that no two of them look alike.
bool is_friend_code(std::string_view code);

// The full Unicode upper-case mapping, without a locale's special rules.
std::string unicode_upper(std::string_view text);

// What a friend request names, from what the user typed: {"code": ...} when the text holds a "-"
// anywhere (upper-cased, blanks removed), else {"username": ...} (as typed, outer white space
// removed); or the error that refuses it before anything is sent.
Result<json::Value> friend_request_target(std::string_view who);

}  // namespace ulvo
