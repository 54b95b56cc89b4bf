// The endpoint calls that several subsystems share, and the answer records they read.
//
// Each call is one api_call: it returns the decoded record or the ApiError unchanged (a 429
// answer has started the cool-down on the way). The token is the caller's, from access_token;
// no call fetches one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/request.hpp"
#include "base/json.hpp"

namespace ulvo {

// The answer of every sign-in request; {} is a valid one.
struct AuthResp {
  std::optional<std::string> device_id;
  std::optional<std::string> ticket;
  std::optional<std::string> pending;
  std::optional<std::uint32_t> number;
  std::vector<std::string> methods;                    // absent: empty
  std::optional<std::vector<std::string>> recovery_codes;
  bool linked = false;
  bool operator==(const AuthResp&) const = default;
};

// One sign-in of another device waiting for approval. `created` is kept as the service sends it
// (seconds, or milliseconds from 100000000001 on).
struct PendingItem {
  std::string id;
  std::string device;
  std::string place;
  std::optional<std::uint64_t> created;
  std::vector<std::uint32_t> numbers;
  bool operator==(const PendingItem&) const = default;
};

struct Salt {
  std::string salt;
};

struct Uri {
  std::string uri;
};

struct Codes {
  std::vector<std::string> codes;
};

void read_record(json::Reader& r, AuthResp& out);
void read_record(json::Reader& r, PendingItem& out);
void read_record(json::Reader& r, Salt& out);
void read_record(json::Reader& r, Uri& out);
void read_record(json::Reader& r, Codes& out);

// GET /guard/pending: the list in the answer's order; one bad element fails the whole answer.
rt::Task<std::expected<std::vector<PendingItem>, ApiError>> api_guard_pending(CoreRef c, Secret token);

// POST /auth/salt {"email", "pow"} without a token; `pow` is the proof from bot_check.
rt::Task<std::expected<Salt, ApiError>> api_auth_salt(CoreRef c, std::string email, json::Value pow);

// POST /security/totp {"prehash"} or {}.
rt::Task<std::expected<Uri, ApiError>> api_security_totp(CoreRef c, Secret token, std::optional<Secret> prehash);

// POST /presence {"game"?, "state"}; the answer only acknowledges.
rt::Task<std::expected<void, ApiError>> api_presence(CoreRef c, Secret token, std::string state,
                                                     std::optional<std::string> game);

// POST /security/recovery {"prehash"} or {}.
rt::Task<std::expected<Codes, ApiError>> api_security_recovery(CoreRef c, Secret token,
                                                               std::optional<Secret> prehash);

// api_call for AuthResp on a request the caller builds.
rt::Task<std::expected<AuthResp, ApiError>> api_call_auth(CoreRef c, ApiRequest request);

}  // namespace ulvo
