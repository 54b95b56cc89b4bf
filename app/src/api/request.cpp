/*
 * Carries an API request from its path and JSON body to a decoded answer or an ApiError. api_send
 * forms the URL, writes the body and lets http_send run the blocking client on the runtime's pool;
 * api_fetch_body adds the check that the body came whole, and api_call_ack and api_call_value
 * parse it. An answer outside 2xx goes through error_from_response, which picks a code, a message
 * fit to show and a wait. A 429 also stores an instant in the shared blocked_until. api_send does
 * not look at that slot itself: a loop that must respect it awaits wait_cooldown first.
 */
#include "api/request.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "base/secret_json.hpp"

namespace ulvo {
namespace {

// Strict check: stray or missing continuation bytes, overlong forms, surrogates and values above
// 0x10FFFF all fail. next_code_point relies on it, and empty text passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which reads len - 1 bytes past the lead: a text ending in
    // E2 82 needs three bytes and has two.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest value allowed for each length, indexed by len. C0 AF decodes to 0x2F, below 0x80,
    // and is refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The URL as a WHATWG parser would hand it on: outer blanks and controls dropped, tabs and line
// breaks removed, and bytes that may not stand in a path or query percent-encoded. Returns none
// when the text is no absolute URL with a host.
std::optional<std::string> wire_url(std::string_view text) {
  auto is_c0_or_space = [](char ch) { return static_cast<unsigned char>(ch) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char ch : text)
    if (ch != '\t' && ch != '\n' && ch != '\r') cleaned.push_back(ch);

  constexpr std::string_view scheme = "https://";
  // Runs on the cleaned text, so a line break inside the scheme does no harm. Letter case is
  // ignored for the comparison but kept in the result.
  if (cleaned.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), cleaned.begin(),
                                                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(b)) == a; }))
    return std::nullopt;
  // The search starts after the scheme, or its own slashes would count as the path. With no path,
  // query or fragment, rest is npos and the whole text is copied as it stands.
  const std::size_t rest = cleaned.find_first_of("/?#", scheme.size());
  std::string out = cleaned.substr(0, rest);
  bool in_query = false;
  if (rest != std::string::npos) {
    for (std::size_t i = rest; i < cleaned.size(); ++i) {
      const auto b = static_cast<unsigned char>(cleaned[i]);
      if (b == '#') break;  // a fragment is never sent
      if (b == '?') in_query = true;
      // '%' is not in the set, so escapes made by escape_segment pass through without being
      // escaped twice. The path and the query differ in a few characters: /a b?q='x' becomes
      // /a%20b?q=%27x%27.
      const bool encode = b < 0x20 || b >= 0x7F || b == ' ' || b == '"' || b == '<' || b == '>' ||
                          (!in_query && (b == '`' || b == '{' || b == '}')) || (in_query && b == '\'');
      if (encode) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      } else {
        out.push_back(static_cast<char>(b));
      }
    }
  }

  // libcurl's parser serves as a check that a host is present; the text built above is returned,
  // not the parser's form of it.
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  bool ok = curl_url_set(u, CURLUPART_URL, out.c_str(), 0) == CURLUE_OK;
  char* host = nullptr;
  if (ok) ok = curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  // The host string belongs to libcurl's allocator; curl_free takes null too, so this runs on
  // failure as well.
  curl_free(host);
  curl_url_cleanup(u);
  if (!ok) return std::nullopt;
  return out;
}

// One code point of valid UTF-8 at the front of s, with its length.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s) {
  // Needs a non-empty s. The lead byte is judged by range alone, which is right only after
  // valid_utf8 has ruled out stray continuation bytes.
  const auto b = static_cast<unsigned char>(s[0]);
  const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (len > s.size()) return {U'\uFFFD', s.size()};
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {cp, len};
}

// Unicode's Bidi_Control characters: marks, embeddings, overrides and isolates.
bool bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::optional<std::uint64_t> header_wait(const HttpAnswer& a) {
  auto v = a.header("retry-after");
  return v ? parse_wait_seconds(*v) : std::nullopt;
}

ApiError api_error(std::string code, std::string message, std::uint16_t status) {
  return ApiError{app_error(std::move(code), std::move(message)), status};
}

}  // namespace

// Accepts plain decimal seconds with at most one leading '+': "120" gives 120 and "+5" gives 5.
// Empty text, "1.5", a date and a number too big for 64 bits give none.
std::optional<std::uint64_t> parse_wait_seconds(std::string_view s) {
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (!(b == '\t' || (b >= 32 && b <= 126))) return std::nullopt;
  }
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string shown_message(std::string_view text) {
  // The parser let only valid UTF-8 through; anything else is no sentence to show.
  if (!valid_utf8(text)) return {};
  std::string out;
  std::vector<std::size_t> starts;  // where each character of out begins
  bool blank = false;               // white space seen since the last character kept
  // Runs until the limit is exceeded, not just reached, so that the check after the loop can tell
  // a text that fits exactly from one that must be cut.
  while (!text.empty() && starts.size() <= kShownMessageLimit) {
    const auto [cp, len] = next_code_point(text);
    const std::string_view bytes = text.substr(0, len);
    text.remove_prefix(len);
    // Tested before the control characters, since tabs and line breaks are both: dropped as
    // controls, they would join the words around them. A run becomes one blank, written only when
    // another character follows, so " a \n b " gives "a b".
    if (cp == ' ' || (cp >= '\t' && cp <= '\r')) {
      blank = !out.empty();
      continue;
    }
    // Dropped without leaving a blank. The bidi characters could make the message display in
    // another order than it was sent.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || bidi_control(cp)) continue;
    if (blank) {
      starts.push_back(out.size());
      out.push_back(' ');
      blank = false;
    }
    starts.push_back(out.size());
    out += bytes;
  }
  if (starts.size() > kShownMessageLimit) {
    // Cuts one character early to leave room for the ellipsis. With a limit of 5, "abcdef" is cut
    // at starts[4] and gives "abcd" plus the ellipsis. Cutting at a recorded start never splits a
    // UTF-8 sequence.
    out.resize(starts[kShownMessageLimit - 1]);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\u2026";
  }
  return out;
}

std::string api_base() {
  std::string base;
  if (const char* v = std::getenv("ULVO_API"); v && *v && valid_utf8(v)) base = v;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty() || !base.starts_with("https://")) return std::string(kDefaultApiBase);
  return base;
}

Result<Api> make_api(HttpConfig config) {
  auto client = HttpClient::create(std::move(config));
  if (!client) return fail(client.error());
  Api api;
  api.client = std::move(*client);
  api.base = api_base();
  return api;
}

std::string_view method_text(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Delete: return "DELETE";
    case Method::Patch: return "PATCH";
  }
  return "GET";
}

// Status 0 means no HTTP answer stands behind the error. A time-out and a failed connection share
// the code "network" and differ in the message alone.
ApiError network_error(bool timeout) {
  return api_error("network",
                   timeout ? "The ULVO server did not answer in time." : "Could not reach ULVO. Check your connection.", 0);
}

ApiError too_large_error() { return api_error("network", "The answer from the server was too large.", 0); }

// The 502 is set here and is not what the server answered: api_fetch_body also reports a broken
// 2xx body this way.
ApiError bad_response_error() {
  return api_error("bad_response", "The server sent something ULVO did not understand.", 502);
}

ApiError error_from_response(const HttpAnswer& answer) {
  // An error answer is held to the same limit as any other.
  if (answer.body_state == HttpAnswer::Body::TooLarge) return too_large_error();

  // An unreadable or incomplete body is no failure of its own: member() then finds nothing and
  // each field takes its fallback. A 503 with an HTML page gives the code "error" and the
  // server-problem text.
  json::Value body;  // null when unreadable
  if (answer.body_state == HttpAnswer::Body::Complete) {
    if (auto v = json::parse(answer.body)) body = std::move(*v);
  }
  auto member = [&](const char* key) -> const json::Value* {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };

  ApiError e;
  e.status = answer.status;
  const auto* code = member("error");
  e.error.code = code && code->is_string() ? code->get<std::string>() : "error";
  const auto* message = member("message");
  // A message made up of blanks and controls alone comes back empty and so yields to the status
  // text below.
  std::string shown = message && message->is_string() ? shown_message(message->get_ref<const std::string&>()) : "";
  if (!shown.empty()) {
    e.error.message = std::move(shown);
  } else if (answer.status == 401) {
    e.error.message = "Sign in required.";
  } else if (answer.status == 429) {
    e.error.message = "Too many attempts. Try again in a moment.";
  } else if (answer.status >= 500 && answer.status <= 599) {
    e.error.message = "The ULVO server had a problem. Try again in a moment.";
  } else {
    e.error.message = "The request failed.";
  }
  const auto* wait = member("retry_after");
  // A negative, fractional or quoted number is passed over in favour of the retry-after header.
  if (wait && wait->is_number_unsigned()) {
    e.error.retry_after = wait->get<std::uint64_t>();
  } else {
    e.error.retry_after = header_wait(answer);
  }
  return e;
}

rt::Task<std::expected<HttpAnswer, HttpFailure>> http_send(CoreRef c, HttpRequest request) {
  if (!c->api.client) co_return std::unexpected(HttpFailure{false, "no client"});
  // Named, not a temporary of the co_await (see Runtime::blocking).
  auto job = [client = c->api.client, request = std::move(request)] { return client->perform(request); };
  // An exception from the pool or the job becomes an ordinary failure, so callers have one error
  // path.
  try {
    co_return co_await c->runtime->blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(HttpFailure{false, e.what()});
  }
}

rt::Task<std::expected<HttpAnswer, ApiError>> api_send(CoreRef c, ApiRequest request) {
  auto url = wire_url(c->api.base + request.path);
  if (!url) co_return std::unexpected(network_error(false));
  HttpRequest http;
  http.method = std::string(method_text(request.method));
  http.url = std::move(*url);
  http.limit = request.limit;
  http.secret_answer = request.secret_answer;
  http.bearer = std::move(request.token);  // one that could break its header is refused unsent
  if (request.body) {
    // Written straight into a wiping buffer: a body may hold a prehash.
    http.body = compact_secret(*request.body);
    // Must follow compact_secret, which still needs the strings; the copy to be sent now lives in
    // http.body.
    wipe_strings(*request.body);
    http.headers.push_back({"content-type", "application/json"});
  }

  auto answer = co_await http_send(c, std::move(http));
  if (!answer) co_return std::unexpected(network_error(answer.error().timeout));
  // Only the status counts here: the body may still be TooLarge or Failed, which api_fetch_body
  // checks.
  if (answer->status >= 200 && answer->status <= 299) co_return std::move(*answer);

  ApiError error = error_from_response(*answer);
  if (answer->status == 429) {
    // The header is asked again because error_from_response returns early for a too large answer,
    // without reading any wait.
    std::uint64_t secs = error.error.retry_after.value_or(header_wait(*answer).value_or(kCooldownDefault));
    // The bounds apply to the shared cool-down alone; the error returned keeps the server's own
    // figure. A wait of 0 is raised to kCooldownMin.
    secs = std::clamp(secs, kCooldownMin, kCooldownMax);
    const auto until = c->clock->steady_now() + std::chrono::seconds(secs);
    c->api.blocked_until->set(until);
  }
  co_return std::unexpected(std::move(error));
}

rt::Task<std::expected<std::string, ApiError>> api_fetch_body(CoreRef c, ApiRequest request) {
  auto answer = co_await api_send(std::move(c), std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  switch (answer->body_state) {
    case HttpAnswer::Body::TooLarge: co_return std::unexpected(too_large_error());
    case HttpAnswer::Body::Failed: co_return std::unexpected(bad_response_error());
    case HttpAnswer::Body::Complete: break;
  }
  co_return std::move(answer->body);
}

rt::Task<std::expected<void, ApiError>> api_call_ack(CoreRef c, ApiRequest request) {
  auto body = co_await api_fetch_body(std::move(c), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Every member is skipped, so a repeated key is no fault here.
  auto v = json::parse(*body);
  // {} and {"ok":true} and [] pass; [1], null, a bare string and an empty body do not.
  if (!v || !(v->is_object() || (v->is_array() && v->empty()))) co_return std::unexpected(bad_response_error());
  co_return std::expected<void, ApiError>{};
}

rt::Task<std::expected<json::Value, ApiError>> api_call_value(CoreRef c, ApiRequest request) {
  auto body = co_await api_fetch_body(std::move(c), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto v = json::parse(*body);
  if (!v) co_return std::unexpected(bad_response_error());
  co_return std::move(*v);
}

rt::Task<void> wait_cooldown(CoreRef c) {
  // Works on a copy, so the slot is not held during the sleep. A 429 that arrives meanwhile is
  // noticed at the next call, not in this one.
  const auto until = c->api.blocked_until->copy();
  if (!until) co_return;
  const auto now = c->clock->steady_now();
  if (*until > now) co_await rt::sleep_for(*until - now);
}

// Makes an id fit for one path segment: "a/b.c" becomes a%2Fb%2Ec, so a slash inside it cannot
// start a new segment. Text beyond ASCII is escaped byte by byte.
std::string escape_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (char ch : id) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' || b == '-') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

}  // namespace ulvo
