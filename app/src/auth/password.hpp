// The password prehash (the only form in which a password leaves this PC) and the rules a new
// password must pass.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "state.hpp"

namespace ulvo {

inline constexpr std::size_t kPrehashSize = 32;

// Argon2id, version 19, 64 MiB, 3 passes, 1 lane, 32 bytes, over the password's UTF-8 bytes
// and a salt of 8 bytes or more. Runs on the blocking pool; the password is wiped on every path.
rt::Task<Result<Secret>> prehash_password(CoreRef c, Secret password, std::vector<std::uint8_t> salt);

// The prehash text (standard base64, 44 characters) of the signed-in account's password, with the
// account's salt from POST /auth/salt: "This account has no password." when the session's user
// has no e-mail. The password is wiped on every path.
rt::Task<Result<Secret>> account_prehash(CoreRef c, Secret password);

// "weak_password" when the password has fewer than 10 characters, or, lower-cased, is one
// character throughout, a common password, the user name or the e-mail (either may be empty).
Status check_password(std::string_view password, std::string_view email, std::string_view username);

}  // namespace ulvo
