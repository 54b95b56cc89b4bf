/*
 * Builds the requests for a few endpoints and says which JSON keys fill each answer record. Each
 * call packs its arguments into an ApiRequest and awaits api_call, or api_call_ack where just the
 * acknowledgement matters; the read_record overloads name the keys that go into the record.
 * Arguments come by value because a coroutine outlives the statement that started it, and a
 * reference could dangle across the wait.
 */
#include "api/calls.hpp"

namespace ulvo {

// No key is required here: a required one would turn {}, a valid sign-in answer, into an error.
void read_record(json::Reader& r, AuthResp& out) {
  r.optional("device_id", out.device_id);
  r.optional("ticket", out.ticket);
  r.optional("pending", out.pending);
  r.optional("number", out.number);
  // An absent list and an empty one look the same to callers here, while recovery_codes stays
  // optional and keeps them apart.
  r.defaulted("methods", out.methods, std::vector<std::string>{});
  r.optional("recovery_codes", out.recovery_codes);
  r.defaulted("linked", out.linked, false);
}

// An item without "id" or "device" is a bad element, so it costs the caller the whole pending
// list.
void read_record(json::Reader& r, PendingItem& out) {
  r.required("id", out.id);
  r.required("device", out.device);
  r.defaulted("place", out.place, std::string());
  r.optional("created", out.created);
  r.defaulted("numbers", out.numbers, std::vector<std::uint32_t>{});
}

void read_record(json::Reader& r, Salt& out) { r.required("salt", out.salt); }
void read_record(json::Reader& r, Uri& out) { r.required("uri", out.uri); }
void read_record(json::Reader& r, Codes& out) { r.required("codes", out.codes); }

namespace {

// {"prehash": text} or {}: the text is wiped with the request body once sent.
json::Value prehash_body(const std::optional<Secret>& prehash) {
  // A default-made Value is null, so without this a missing prehash would send null instead of {}.
  json::Value body = json::Value::object();
  if (prehash) body["prehash"] = std::string(prehash->view());
  return body;
}

}  // namespace

// Each request is named before its co_await: g++ 12 relocates a temporary of a co_await
// expression bytewise, which breaks the short strings inside it.
rt::Task<std::expected<std::vector<PendingItem>, ApiError>> api_guard_pending(CoreRef c, Secret token) {
  ApiRequest req{.method = Method::Get, .path = "/guard/pending", .token = std::move(token)};
  co_return co_await api_call<std::vector<PendingItem>>(std::move(c), std::move(req));
}

rt::Task<std::expected<Salt, ApiError>> api_auth_salt(CoreRef c, std::string email, json::Value pow) {
  json::Value body = {{"email", std::move(email)}, {"pow", std::move(pow)}};
  ApiRequest req{.method = Method::Post, .path = "/auth/salt", .body = std::move(body)};
  co_return co_await api_call<Salt>(std::move(c), std::move(req));
}

rt::Task<std::expected<Uri, ApiError>> api_security_totp(CoreRef c, Secret token, std::optional<Secret> prehash) {
  // The URI is a secret, so secret_answer has the client collect the body in a wiping buffer.
  ApiRequest req{.method = Method::Post,
                 .path = "/security/totp",
                 .token = std::move(token),
                 .body = prehash_body(prehash),
                 .secret_answer = true};
  co_return co_await api_call<Uri>(std::move(c), std::move(req));
}

rt::Task<std::expected<void, ApiError>> api_presence(CoreRef c, Secret token, std::string state,
                                                     std::optional<std::string> game) {
  json::Value body = {{"state", std::move(state)}};
  // Without a game the key is left out, not sent as null.
  if (game) body["game"] = std::move(*game);
  ApiRequest req{.method = Method::Post, .path = "/presence", .token = std::move(token), .body = std::move(body)};
  co_return co_await api_call_ack(std::move(c), std::move(req));
}

rt::Task<std::expected<Codes, ApiError>> api_security_recovery(CoreRef c, Secret token,
                                                               std::optional<Secret> prehash) {
  ApiRequest req{.method = Method::Post,
                 .path = "/security/recovery",
                 .token = std::move(token),
                 .body = prehash_body(prehash),
                 .secret_answer = true};
  co_return co_await api_call<Codes>(std::move(c), std::move(req));
}

rt::Task<std::expected<AuthResp, ApiError>> api_call_auth(CoreRef c, ApiRequest request) {
  // Set here whatever the caller chose, so a request built elsewhere cannot forget it.
  request.secret_answer = true;  // may carry recovery codes
  co_return co_await api_call<AuthResp>(std::move(c), std::move(request));
}

}  // namespace ulvo
