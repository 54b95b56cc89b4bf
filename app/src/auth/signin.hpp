// The steps of a sign-in: every sign-in request is answered with an AuthResp, and
// apply_auth_resp turns it into the next step for the page; finish_sign_in completes a sign-in
// on this PC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/calls.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "state.hpp"

namespace ulvo {

namespace step {
struct Done {
  bool operator==(const Done&) const = default;
};
struct Email {
  bool operator==(const Email&) const = default;
};
struct Username {
  bool operator==(const Username&) const = default;
};
struct Guard {
  std::optional<std::uint32_t> number;
  std::vector<std::string> methods;
  bool operator==(const Guard&) const = default;
};
struct Recovery {
  std::vector<std::string> codes;
  bool operator==(const Recovery&) const = default;
};
}  // namespace step

// The next step of a sign-in, as the page shows it.
using AuthStep = std::variant<step::Done, step::Email, step::Username, step::Guard, step::Recovery>;

// {"step":...} with the variant's keys in their fixed order; "number" is written null when absent.
json::JsonText serialize_auth_step(const AuthStep& s);

// Turns a sign-in answer into the next step. An unfinished sign-in is kept in Session.pending
// with the e-mail and prehash given; an approval step also starts the ticket poll; a finished
// one goes through finish_sign_in. The prehash is wiped on every path.
rt::Task<Result<AuthStep>> apply_auth_resp(CoreRef c, AuthResp resp, std::string email,
                                           std::optional<Secret> prehash);

// Completes a sign-in on this PC: a fresh device token, the user record, the on-PC
// authenticator when this PC has none, signed_in, and a new set of background loops. Answers
// the recovery step when codes were given, else done.
rt::Task<Result<AuthStep>> finish_sign_in(CoreRef c, std::optional<std::vector<std::string>> recovery_codes,
                                          std::optional<Secret> prehash);

}  // namespace ulvo
