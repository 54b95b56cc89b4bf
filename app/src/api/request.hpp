// The request path to the ULVO service: the API base, sending a request with every failure mapped
// to an ApiError, the client-wide 429 cool-down, reading answers under the answer limit and
// decoding them strictly, and escaping ids into path segments.
//
// Every call here is a task. Name the request before awaiting it: g++ 12 copies a braced
// temporary of a co_await expression bytewise and destroys both copies (see rt::Runtime):
//   ApiRequest req{.method = Method::Get, .path = "/guard/pending", .token = std::move(token)};
//   auto list = co_await api_call<std::vector<PendingItem>>(c, std::move(req));
// Nothing here retries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api.hpp"
#include "api/http.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "state.hpp"

namespace ulvo {

// The base used when ULVO_API gives none that fits.
inline constexpr std::string_view kDefaultApiBase = "https://api.ulvo.app/v1";

// The cool-down a 429 answer starts: its wait, else 60 s, kept between 1 s and 3,600 s.
inline constexpr std::uint64_t kCooldownDefault = 60;
inline constexpr std::uint64_t kCooldownMin = 1;
inline constexpr std::uint64_t kCooldownMax = 3600;

// ULVO_API when set, valid UTF-8 and, once every trailing "/" is removed, starting with
// "https://"; otherwise the built-in base. Reads the environment at each call.
std::string api_base();

// Builds the connection handle of Core: the shared client (a failure stops the program: its
// message is "http client"), the base from api_base() and an empty cool-down slot.
Result<Api> make_api(HttpConfig config = shared_http_config());

enum class Method { Get, Post, Delete, Patch };
std::string_view method_text(Method m);

struct ApiRequest {
  Method method = Method::Get;
  std::string path;                  // relative to the base, starting with "/"; may hold a query
  std::optional<Secret> token = {};      // the bearer token, none when no sign-in is needed
  std::optional<json::Value> body = {};  // sent as compact JSON with its keys in byte order
  // The most body bytes read: an answer announcing more is refused unread, one that grows past
  // it is cut off (the manifest, art and pictures name their own).
  std::uint64_t limit = kAnswerLimit;
  // The answer carries a secret: read into a wiping buffer, and api_call wipes the body once
  // it is decoded.
  bool secret_answer = false;
};

// The errors of the request path, as the page sees them.
ApiError network_error(bool timeout);   // "network": no answer, or it timed out
ApiError too_large_error();             // "network": the answer was over the answer limit
ApiError bad_response_error();          // "bad_response", status 502

// A failed answer (status outside 200 to 299) as an ApiError: the body's "error", "message" and
// "retry_after", else the header "retry-after" and a message by status. A body that was cut off
// at the answer limit fails like an oversized answer.
ApiError error_from_response(const HttpAnswer& answer);

// The most characters of a server's message that reach the page.
inline constexpr std::size_t kShownMessageLimit = 300;

// A server's message as the page may show it: control characters gone (a line break or a tab
// becomes a blank), so are the bidirectional controls that would let it reorder what the page
// shows around it; trimmed, and cut to kShownMessageLimit characters, the last one then "…".
std::string shown_message(std::string_view text);

// A "retry-after" value in the one form we read: visible ASCII, an optional "+" and decimal
// digits that fit 64 bits. A date, a fraction or anything else gives none.
std::optional<std::uint64_t> parse_wait_seconds(std::string_view value);

// Runs one raw request on the blocking pool. For the few senders that need the shared client
// without the request path's rules (the picture upload).
rt::Task<std::expected<HttpAnswer, HttpFailure>> http_send(CoreRef c, HttpRequest request);

// Sends a request: a 2xx answer comes back (its body already read under the request's limit, or
// marked too large or failed); any other answer becomes error_from_response's error, and a 429
// starts or replaces the cool-down. A token holding a character no header may hold fails as a
// network failure and nothing is sent.
rt::Task<std::expected<HttpAnswer, ApiError>> api_send(CoreRef c, ApiRequest request);

// api_send, then the body of the 2xx answer: over the request's limit is "network", unreadable
// is "bad_response".
rt::Task<std::expected<std::string, ApiError>> api_fetch_body(CoreRef c, ApiRequest request);

// The strict decoding of an answer body as a record R (an object, or an array of its members in
// declared order); any failure is "bad_response". An answer that carries a secret is read by the
// reader that leaves no copy of it behind.
template <class R>
std::expected<R, ApiError> decode_answer(std::string_view body, bool secret = false) {
  auto r = secret ? json::read_secret<R>(body, json::RecordForms::ObjectOrArray)
                  : json::read<R>(body, json::RecordForms::ObjectOrArray);
  if (!r) return std::unexpected(bad_response_error());
  return std::move(*r);
}

// Sends a request and decodes its answer as R.
template <class R>
rt::Task<std::expected<R, ApiError>> api_call(CoreRef c, ApiRequest request) {
  const bool secret = request.secret_answer;
  auto body = co_await api_fetch_body(std::move(c), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto decoded = decode_answer<R>(*body, secret);
  if (secret) wipe(*body);
  co_return std::move(decoded);
}

// For an answer that only acknowledges: any JSON object, or the empty array.
rt::Task<std::expected<void, ApiError>> api_call_ack(CoreRef c, ApiRequest request);

// For an answer that is any JSON value (a repeated key keeps its last value).
rt::Task<std::expected<json::Value, ApiError>> api_call_value(CoreRef c, ApiRequest request);

// For the background loops: sleeps until the cool-down read once now has passed.
rt::Task<void> wait_cooldown(CoreRef c);

// An id as one URL path segment: A-Z, a-z, 0-9, "_" and "-" kept, every other byte as %XX.
std::string escape_segment(std::string_view id);

}  // namespace ulvo
