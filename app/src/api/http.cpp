#include "api/http.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include "api/builtin_roots.hpp"
#include "base/small_file.hpp"

namespace ulvo {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_length(std::string_view s) {
  std::uint64_t n = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// One transfer's state, filled by libcurl's callbacks. libcurl hands over the header lines of
// every answer it sees (interim 1xx, redirects it follows, the final one): each status line starts
// afresh, so what is left at the end belongs to the final answer.
struct Transfer {
  std::uint64_t limit = kAnswerLimit;
  std::optional<Secret> secret_body;  // collects the body instead of answer.body when set
  HttpAnswer answer;
  bool headers_done = false;  // the final answer's headers are complete
  bool following = false;     // the answer just read is a redirect libcurl will follow
  bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->answer.headers.clear();
    t->answer.body.clear();
    if (t->secret_body) t->secret_body->clear();
    t->headers_done = false;
    t->following = false;
    t->answer.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      unsigned st = 0;
      auto digits = line.substr(sp + 1, 3);
      std::from_chars(digits.data(), digits.data() + 3, st);
      t->answer.status = static_cast<std::uint16_t>(st);
    }
    return n;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    const auto st = t->answer.status;
    if (st >= 100 && st < 200) return n;  // an interim answer; the real one follows
    t->headers_done = true;
    t->following = st >= 300 && st < 400 && t->answer.header("location").has_value();
    if (!t->following) {
      if (auto cl = t->answer.header("content-length")) {
        auto len = parse_length(trim(*cl));
        if (len && *len > t->limit) {
          t->too_large = true;
          return 0;  // refused before a byte of the body is read
        }
      }
    }
    return n;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  t->answer.headers.push_back(
      HttpHeader{std::string(content.substr(0, colon)), std::string(trim(content.substr(colon + 1)))});
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::size_t held = t->secret_body ? t->secret_body->size() : t->answer.body.size();
  if (held + n > t->limit) {
    t->too_large = true;
    return 0;
  }
  if (t->secret_body) {
    t->secret_body->append(std::string_view(data, n));
  } else {
    t->answer.body.append(data, n);
  }
  return n;
}

// Header lines may hold a bearer token: they are wiped before they are freed.
struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() {
    for (auto* l = list; l; l = l->next)
      if (l->data) wipe(l->data, std::char_traits<char>::length(l->data));
    curl_slist_free_all(list);
  }
  bool add(std::string_view line) {
    Secret z(line);
    z.append(std::string_view("\0", 1));
    auto* next = curl_slist_append(list, reinterpret_cast<const char*>(z.data()));
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

bool header_safe(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::optional<std::string_view> HttpAnswer::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::string_view builtin_roots() { return {ulvo_builtin_roots_pem, ulvo_builtin_roots_size}; }

HttpConfig shared_http_config() {
  HttpConfig cfg;
  cfg.roots_pem.assign(builtin_roots());
#if defined(ULVO_TEST_ROOTS) && ULVO_TEST_ROOTS
  if (const char* path = std::getenv("ULVO_TEST_ROOTS"); path && *path) {
    // A few certificates; a file that cannot be read adds none.
    if (auto extra = read_small_file(path, 16 * 1024 * 1024)) {
      cfg.roots_pem += "\n";
      cfg.roots_pem += *extra;
    }
  }
#endif
  return cfg;
}

// What the client shares between its transfers. libcurl lets concurrent transfers share name
// lookups and TLS sessions through a share handle, but not connections: those stay with the
// easy handle that made them. Idle easy handles wait in a pool, most recently used on top, so a
// request reuses the warm connection of the last one to finish; a handle serves one transfer
// at a time, on whatever thread runs it.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_m;
  std::vector<CURL*> idle;

  ~Shared() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // An idle handle with its options cleared (its connections, lookups and sessions kept), or a
  // new one; none when libcurl has no memory for it.
  CURL* lease() {
    CURL* h = nullptr;
    {
      std::lock_guard l(idle_m);
      if (!idle.empty()) {
        h = idle.back();
        idle.pop_back();
      }
    }
    if (h) {
      curl_easy_reset(h);
      return h;
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    {
      std::lock_guard l(idle_m);
      if (idle.size() < kIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  // Gives a leased handle back to the pool whatever way the transfer ends.
  struct Lease {
    Shared* owner;
    CURL* h;
    ~Lease() {
      if (h) owner->give_back(h);
    }
  };

  // More than enough for the requests that run at once (loops, commands, a bot check); a burst
  // beyond it closes its extra connections.
  static constexpr std::size_t kIdleHandles = 16;
};

bool apply_http_config(CURL* h, const HttpConfig& config) {
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    if (curl_easy_setopt(h, opt, value) != CURLE_OK) ok = false;
  };
  auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(d.count()); };
  // Our own roots and nothing else: no bundle file, no certificate folder of the system.
  curl_blob roots{const_cast<char*>(config.roots_pem.data()), config.roots_pem.size(), CURL_BLOB_NOCOPY};
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, config.max_redirects);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_CONNECTTIMEOUT_MS, ms(config.connect_timeout));
  set(CURLOPT_TIMEOUT_MS, ms(config.request_timeout));
  set(CURLOPT_USERAGENT, config.user_agent.c_str());
  set(CURLOPT_CAINFO_BLOB, &roots);
  set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Proxies: libcurl reads HTTPS_PROXY, ALL_PROXY and NO_PROXY itself when none is set here.
  return ok;
}

HttpClient::HttpClient(HttpConfig config) : config_(std::move(config)), shared_(std::make_unique<Shared>()) {}

HttpClient::~HttpClient() = default;

namespace {

// How many certificates the PEM text holds, or OpenSSL's reason when it holds none.
std::expected<int, std::string> count_roots(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return std::unexpected(std::string("out of memory"));
  ERR_clear_error();
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  int n = 0;
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
      if (sk_X509_INFO_value(infos, i)->x509) ++n;
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  if (n > 0) return n;
  char reason[256] = "no certificate in the text";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, reason, sizeof reason);
  ERR_clear_error();
  return std::unexpected(std::string(reason));
}

}  // namespace

std::expected<std::shared_ptr<HttpClient>, AppError> HttpClient::create(HttpConfig config) {
  // The set-up step shows this text when it stops the program: "http client" and the reason.
  auto failed = [](std::string_view why) {
    return std::unexpected(app_error("error", "http client: " + std::string(why)));
  };
  static std::once_flag once;
  static CURLcode init_rc = CURLE_OK;
  std::call_once(once, [] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_rc != CURLE_OK) return failed(curl_easy_strerror(init_rc));
  const auto* info = curl_version_info(CURLVERSION_NOW);
  // 7.85 brought the protocol lists by name used above.
  if (!info || !(info->features & CURL_VERSION_SSL) || info->version_num < 0x075500)
    return failed("libcurl 7.85 or newer with TLS is needed, found " +
                  std::string(info && info->version ? info->version : "none"));
  // The built-in roots are part of the program, and a test reads every one of them; reading
  // them again here took 12 ms of every start, before the window. Only roots added to them, or
  // given in their place, are read.
  std::string_view own = config.roots_pem;
  const bool builtin = !builtin_roots().empty() && own.starts_with(builtin_roots());
  if (builtin) own.remove_prefix(builtin_roots().size());
  const bool added = own.find_first_not_of(" \t\r\n") != std::string_view::npos;
  if (!builtin || added) {
    if (auto roots = count_roots(own); !roots)
      return failed("the trusted root certificates cannot be read: " + roots.error());
  }

  std::shared_ptr<HttpClient> client(new HttpClient(std::move(config)));
  auto& s = *client->shared_;
  s.share = curl_share_init();
  if (!s.share) return failed("out of memory");
  CURLSHcode rc = curl_share_setopt(s.share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(s.share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(s.share, CURLSHOPT_USERDATA, &s);
  // Never CURL_LOCK_DATA_CONNECT: libcurl does not support sharing connections between
  // transfers that run at the same time.
  if (rc == CURLSHE_OK) rc = curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (rc != CURLSHE_OK) return failed(curl_share_strerror(rc));
  return client;
}

std::expected<HttpAnswer, HttpFailure> HttpClient::perform(const HttpRequest& request) const {
  bool safe = !request.bearer || header_safe(request.bearer->view());
  for (const auto& hd : request.headers) safe = safe && header_safe(hd.name) && header_safe(hd.value);
  if (!safe) return std::unexpected(HttpFailure{false, "a header value holds a control character"});

  Shared::Lease lease{shared_.get(), shared_->lease()};
  if (!lease.h) return std::unexpected(HttpFailure{false, "no transfer handle"});
  CURL* h = lease.h;
  Transfer t;
  t.limit = request.limit;
  if (request.secret_answer) t.secret_body.emplace();
  char errbuf[CURL_ERROR_SIZE] = {};

  CurlSlist headers;
  bool ok = headers.add("accept: */*") && headers.add("expect:");
  for (const auto& hd : request.headers) ok = ok && headers.add(hd.name + ": " + hd.value);
  if (request.bearer) {
    Secret line(std::string_view("authorization: Bearer "));
    line.append(request.bearer->view());
    ok = ok && headers.add(line.view());
  }
  // Without a body libcurl would still announce a form for POST and PATCH.
  if (!request.body) ok = ok && headers.add("content-type:");
  if (!ok) return std::unexpected(HttpFailure{false, "out of memory"});

  ok = apply_http_config(h, config_);
  auto set = [&](CURLoption opt, auto value) {
    if (curl_easy_setopt(h, opt, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_SHARE, shared_->share);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_HTTPHEADER, headers.list);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &t);
  // A body makes libcurl switch a plain GET to POST: a GET with one is named outright.
  if (request.method == "GET" && !request.body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request.body->data()));
  } else if (request.method != "GET" && request.method != "DELETE") {
    // A method that normally carries a body announces an empty one, as servers expect.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  }
  if (!ok) return std::unexpected(HttpFailure{false, "transfer set-up failed"});

  const CURLcode rc = curl_easy_perform(h);
  // The handle goes back to the pool holding nothing of this request: no pointer into this
  // frame (the header list, the buffers) stays set.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (t.too_large) {
    t.answer.body.clear();
    t.answer.body_state = HttpAnswer::Body::TooLarge;
    return std::move(t.answer);
  }
  if (rc == CURLE_OK) {
    if (t.secret_body) {
      t.answer.body.reserve(t.secret_body->size());
      t.answer.body.append(t.secret_body->view());
    }
    return std::move(t.answer);
  }
  if (t.headers_done && !t.following) {
    // The answer arrived but its body did not come whole.
    t.answer.body.clear();
    t.answer.body_state = HttpAnswer::Body::Failed;
    return std::move(t.answer);
  }
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  HttpFailure f;
  f.timeout = rc == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT;
  f.detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return std::unexpected(std::move(f));
}

}  // namespace ulvo
