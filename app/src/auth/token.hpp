// The bearer token of every authenticated request, got by signing the service's challenge with
// the device key. One fetch at a time: it runs under the session's lock, so callers that come
// during a fetch wait and then find the new token.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "session.hpp"
#include "state.hpp"

namespace ulvo {

// A token is reused while it expires more than this far from now (steady clock).
inline constexpr std::chrono::seconds kTokenMargin{60};

// Answer of POST /auth/challenge.
struct Nonce {
  std::string nonce;
};
// Answer of POST /auth/token.
struct TokenResp {
  std::string access;
  std::uint64_t expires_in = 0;
};
void read_record(json::Reader& r, Nonce& out);
void read_record(json::Reader& r, TokenResp& out);

// The session's token, or a new one. Takes the session lock itself.
rt::Task<Result<Secret>> access_token(CoreRef c);

// The same for a caller that holds the session lock and passes the locked session.
rt::Task<Result<Secret>> session_token(CoreRef c, Session& session);

// The same for plain threads (job threads): waits for the task. Never call it from a task.
Result<Secret> access_token_blocking(const CoreRef& c);

// The challenge exchange; the caller holds the session lock and passes the locked session.
// Loads the device key into the session first when it has none (the restore path: a damaged
// device.bin fails and stays).
rt::Task<Result<Secret>> fetch_device_token(CoreRef c, Session& session);

}  // namespace ulvo
