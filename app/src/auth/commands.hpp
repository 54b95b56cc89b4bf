// The page's commands of the sign-in and the session: signing in and up, the second steps,
// user names, cancelling, the session at start, the signed-in user, sign-out and the answers to
// other devices' sign-ins. The bodies are declared with all others in commands/bodies.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "session.hpp"
#include "commands/bodies.hpp"
#include "state.hpp"

namespace ulvo {

// White space cut from both ends, then the full Unicode lower-case mapping.
std::string normalize_email(std::string_view email);

// 3 to 16 ASCII letters, digits or "_", checked as given.
bool is_valid_username(std::string_view name);

// All nine keys in their fixed order, absent values as null.
json::JsonText serialize_me(const Me& me);

// GET /me, kept in the session.
rt::Task<Result<Me>> refresh_me(CoreRef c);

}  // namespace ulvo
