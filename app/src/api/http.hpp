// The HTTPS client every ordinary request goes through: libcurl, with name lookups and TLS
// sessions shared across requests and threads, and connections kept alive by a pool of easy
// handles (libcurl cannot share connections between transfers that run at once).
//
// perform() blocks: tasks run it on the runtime's blocking pool (see api_send), job threads call
// it directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace ulvo {

// The most answer bytes ever held: an answer announcing more is refused before its body is read,
// one that grows past it while being read is cut off.
inline constexpr std::uint64_t kAnswerLimit = 4'194'304;

struct HttpConfig {
  std::string user_agent = "ULVO/0.1.0";
  std::chrono::milliseconds connect_timeout{10'000};  // includes the TLS handshake
  std::chrono::milliseconds request_timeout{30'000};  // start of the request to the body's end
  long max_redirects = 10;
  // The only certificate authorities trusted, as PEM: the built-in list unless replaced.
  std::string roots_pem;
};

// Debian's ca-certificates list, embedded at build time.
std::string_view builtin_roots();

// The shared client's settings: the built-in roots, plus (in builds made with ULVO_TEST_ROOTS)
// the PEM file that the environment variable ULVO_TEST_ROOTS names, so that the program can be
// run against a local test service.
HttpConfig shared_http_config();

// libcurl's easy handle, as <curl/curl.h> declares it.
typedef void CURL;  // NOLINT: the library's own spelling

// Applies the client settings to an easy handle of a caller's own (a job's downloader): HTTPS
// only, redirects, HTTP/1.1, the time-outs, the user agent, only `config`'s roots with peer and
// host checks, proxies from the environment, no signals. `config` must outlive the handle's
// transfers (the roots are not copied). False when libcurl refused one of them.
bool apply_http_config(CURL* easy, const HttpConfig& config);

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// A header may hold visible characters, blanks, tabs and bytes above ASCII; a CR, LF or NUL
// would let a value (a bearer token, say) end its header and start another.
bool header_safe(std::string_view value);

struct HttpRequest {
  std::string method = "GET";      // GET, POST, PUT, PATCH, DELETE
  std::string url;                 // absolute https URL, already in wire form
  std::vector<HttpHeader> headers; // beside user-agent and accept
  std::optional<Secret> bearer;    // sent as "authorization: Bearer ..."
  std::optional<Secret> body;      // may hold a prehash: wiped when dropped
  std::uint64_t limit = kAnswerLimit;
  // The answer carries a secret (a token, an authenticator URI, recovery codes): its body is
  // collected in a wiping buffer and handed over in one exact-size block, so growing leaves no
  // copies of it in freed memory.
  bool secret_answer = false;
};

struct HttpAnswer {
  enum class Body { Complete, TooLarge, Failed };

  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final answer, in arrival order
  std::string body;                 // meaningful only when Complete
  Body body_state = Body::Complete;

  // The first header of that name (names compare without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// No answer: connection, name lookup, TLS, redirect refused or too many, time-out, bad request.
struct HttpFailure {
  bool timeout = false;
  std::string detail;  // libcurl's own text, for diagnostics only
};

class HttpClient {
 public:
  // Fails with "http client: " and the reason (no usable roots, an unfit libcurl).
  static std::expected<std::shared_ptr<HttpClient>, AppError> create(HttpConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpConfig& config() const { return config_; }

  // Sends one request and reads its answer, holding at most request.limit body bytes. Safe to
  // call from any number of threads at once. A header
  // (the bearer token included) holding a control character fails before anything is sent.
  // Blocking: job threads call it directly, with a client of their own where they need other
  // time-outs (HttpClient::create with a changed shared_http_config()).
  std::expected<HttpAnswer, HttpFailure> perform(const HttpRequest& request) const;

 private:
  struct Shared;
  explicit HttpClient(HttpConfig config);
  HttpConfig config_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace ulvo
