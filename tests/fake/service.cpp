#include "service.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "pki.hpp"
#include "wait.hpp"

namespace ulvo::fake {
namespace {

constexpr std::string_view kPrefix = "/v1";

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 0x7F can be where char is signed.
std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Counts leading zero bits, highest bit first, and stops at the first set bit. The bytes 00 1F
// give 8 + 3 = 11.
unsigned zero_bits(const unsigned char* d, std::size_t n) {
  unsigned bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (d[i] == 0) {
      bits += 8;
      continue;
    }
    for (int b = 7; b >= 0 && !(d[i] >> b & 1); --b) ++bits;
    break;
  }
  return bits;
}

std::optional<std::uint64_t> parse_nonce(const std::string& s) {
  // Unsigned decimal text: digits only, no leading zeros, "0" for zero.
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161, a final digit 5 gives
    // exactly UINT64_MAX and passes, while 6 is refused. The 20-character limit above is the
    // length of that maximum.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

// Only the wanted name is lowered here, because the stored names were lowered on arrival. For a
// repeated header the first value wins.
std::optional<std::string> Request::header(std::string_view name) const {
  const std::string want = lower(std::string(name));
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

nlohmann::json Request::json() const {
  if (body.empty()) return nullptr;
  // With exceptions off, malformed text gives a discarded value instead of a throw. is_object() is
  // false for it and for null, so one check in a handler covers both.
  return nlohmann::json::parse(body, nullptr, false);
}

Answer Answer::json(const nlohmann::json& body, int status) {
  Answer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

Answer Answer::error(int status, std::string code, std::string message) {
  return json({{"error", std::move(code)}, {"message", std::move(message)}}, status);
}

Answer Answer::text(int status, std::string body, std::string content_type) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  return a;
}

namespace {

// Set once per thread and never cleared: the threads that set it are the listener and the pool's
// workers, which run nothing but the service's work.
thread_local bool serving = false;

// httplib's pool, with each of its tasks run as the service's.
class ServicePool final : public httplib::TaskQueue {
 public:
  explicit ServicePool(std::size_t n) : pool_(n) {}
  void enqueue(std::function<void()> fn) override {
    pool_.enqueue([fn = std::move(fn)] {
      serving = true;
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
};

}  // namespace

bool on_service_thread() { return serving; }

struct FakeService::Server {
  httplib::SSLServer https;
  Server() : https(test_pki().server, test_pki().server_key) {}
};

FakeService::FakeService(int port) : server_(std::make_unique<Server>()) {
  auto& s = server_->https;
  if (!s.is_valid()) throw std::runtime_error("fake service: TLS set-up failed");
  // httplib keeps a worker on a connection until it closes, and a held or delayed answer blocks
  // its worker too, so 32 is also the number of connections served at once. The short keep-alive
  // below frees workers from idle connections.
  s.new_task_queue = [] { return new ServicePool(32); };
  s.set_keep_alive_timeout(1);
  // As a real server does: an answer's head and body go out at once, not held back until the
  // client acknowledges the head (which its delayed acknowledgement holds for 40 ms).
  s.set_tcp_nodelay(true);
  s.set_read_timeout(5);
  s.set_payload_max_length(64 * 1024 * 1024);

  auto handle = [this](const httplib::Request& hreq, httplib::Response& res) {
    Request req;
    req.method = hreq.method;
    req.target = hreq.target;
    req.body = hreq.body;
    req.remote_port = hreq.remote_port;
    for (const auto& [k, v] : hreq.headers) {
      // httplib's own notes about the peer are no headers of the request.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      req.headers.emplace_back(lower(k), v);
    }
    // For "/v1/games?x=1" this leaves path "/games" and query "x=1". A target without the prefix
    // keeps its whole path and is looked up the same way.
    std::string_view t = req.target;
    if (t.starts_with(kPrefix)) t.remove_prefix(kPrefix.size());
    if (auto q = t.find('?'); q != std::string_view::npos) {
      req.query = std::string(t.substr(q + 1));
      t = t.substr(0, q);
    }
    req.path = std::string(t);
    {
      // Logged before the answer is made, so a test can already see a request whose answer is
      // held, delayed or cut.
      std::lock_guard l(m_);
      log_.push_back(req);
    }
    // The answer is made before any hold is waited on, so changes a test makes while the request
    // is held do not alter it.
    Answer a = dispatch(req);
    std::shared_ptr<Held> held;
    {
      std::lock_guard l(m_);
      auto it = holds_.find({req.method, req.path});
      if (it != holds_.end() && !it->second.empty()) {
        // Taking the hold off the queue under the lock keeps two simultaneous requests from
        // sharing it. all_holds_ still refers to it, so the destructor can release it.
        held = it->second.front();
        it->second.erase(it->second.begin());
      }
    }
    if (held) {
      held->arrive();
      held->wait_released();
    }
    if (a.delay.count() > 0) wait(a.delay);

    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    // The content providers below run after this handler has returned, so they share ownership of
    // the body. Of the faults, pacing comes before a cut, and a cut before chunked sending; only
    // the first one set takes effect.
    auto body = std::make_shared<std::string>(std::move(a.body));
    if (a.pace_bytes > 0) {
      const std::size_t step = a.pace_bytes;
      const auto pace = a.pace;
      // httplib calls the provider again until the announced length is written. A 10-byte body
      // with a step of 4 goes out as 4, 4 and 2 bytes, with a pause before the second and third.
      res.set_content_provider(body->size(), a.content_type,
                               [this, body, step, pace](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset > 0) wait(pace);
                                 sink.write(body->data() + offset, std::min({length, step, body->size() - offset}));
                                 return true;
                               });
    } else if (a.cut_after) {
      const std::size_t cut = *a.cut_after;
      // With 100 bytes announced and a cut at 30, the first call writes 30 and the next returns
      // false, which ends the connection early. A cut at or past the body's size sends everything.
      res.set_content_provider(body->size(), a.content_type,
                               [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= cut) return false;  // drops the connection
                                 sink.write(body->data() + offset, std::min(length, cut - offset));
                                 return true;
                               });
    } else if (a.unannounced) {
      res.set_chunked_content_provider(a.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
        const std::size_t step = 64 * 1024;
        if (offset < body->size()) sink.write(body->data() + offset, std::min(step, body->size() - offset));
        // done() must come with the last piece, as no length tells httplib where to end. A 100 KiB
        // body goes out as 64 and 36 KiB; an empty one ends on the first call.
        if (offset + step >= body->size()) sink.done();
        return true;
      });
    } else if (!body->empty()) {
      res.set_content(*body, a.content_type);
    }
    if (held) held->mark_sent();
  };
  // One pattern for any path leaves the routing to dispatch(). A plain dot would not match line
  // breaks, which a percent-decoded path can hold.
  const std::string any = R"([\s\S]*)";
  s.Get(any, handle);
  s.Post(any, handle);
  s.Put(any, handle);
  s.Patch(any, handle);
  s.Delete(any, handle);

  install_builtin_routes();

  if (port == 0) {
    port_ = s.bind_to_any_port("127.0.0.1");
  } else {
    port_ = s.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("fake service: cannot listen on 127.0.0.1");
  // httplib's stop() does nothing until the listening thread has entered its loop, and the join
  // below would then wait on accept for ever: start-up returns only once the server runs (or its
  // loop has already ended, when it could not start).
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    serving = true;
    server_->https.listen_after_bind();
    ended->store(true);
  });
  const bool settled =
      test::wait_until([&] { return s.is_running() || ended->load(); }, test::kWaitLimit, std::chrono::milliseconds(1));
  if (!settled) {
    // Neither running nor ended: the thread can be neither stopped nor joined.
    std::fputs("fake service: the server neither started nor ended\n", stderr);
    std::abort();
  }
  if (!s.is_running()) {
    // Join before throwing: the destructor does not run for a constructor that throws, and
    // destroying a joinable std::thread terminates the process.
    thread_.join();
    throw std::runtime_error("fake service: the server did not start");
  }
}

FakeService::~FakeService() {
  std::vector<std::shared_ptr<Held>> holds;
  {
    std::lock_guard l(m_);
    // Set under the lock so that a thread about to sleep in wait() cannot miss the wake-up. Delays
    // and holds must end before the join below, which otherwise waits for workers still blocked in
    // them.
    stopping_ = true;
    holds = all_holds_;
  }
  stop_cv_.notify_all();
  for (auto& h : holds) h->release();
  server_->https.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::base() const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(kPrefix); }

const std::string& FakeService::ca_pem() { return test_pki().ca_pem; }

// A sleep that the destructor can cut short. The caller must not hold m_; it is released during
// the wait, so other requests go on.
void FakeService::wait(std::chrono::milliseconds d) {
  std::unique_lock l(m_);
  stop_cv_.wait_for(l, d, [this] { return stopping_; });
}

void FakeService::route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard l(m_);
  // Compiled before the table is touched, so a bad pattern throws and changes nothing.
  std::regex re(pattern, std::regex::ECMAScript);
  for (auto& r : routes_) {
    if (r.method == method && r.pattern == pattern) {
      // A replaced handler keeps its place in the table, which counts because dispatch() takes the
      // first route that matches.
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(re), std::move(handler)});
}

void FakeService::script(std::string method, std::string path, Answer answer, int times) {
  std::lock_guard l(m_);
  scripts_[{std::move(method), std::move(path)}].push_back(Script{std::move(answer), times});
}

std::shared_ptr<Held> FakeService::hold(std::string method, std::string path) {
  auto held = std::make_shared<Held>();
  std::lock_guard l(m_);
  holds_[{std::move(method), std::move(path)}].push_back(held);
  all_holds_.push_back(held);
  return held;
}

bool Held::arrived() const {
  std::lock_guard l(m_);
  return arrived_;
}

bool Held::sent() const {
  std::lock_guard l(m_);
  return sent_;
}

// May come before the request does: released_ stays true, so wait_released() then returns at once.
void Held::release() {
  {
    std::lock_guard l(m_);
    released_ = true;
  }
  cv_.notify_all();
}

void Held::arrive() {
  std::lock_guard l(m_);
  arrived_ = true;
}

void Held::wait_released() {
  std::unique_lock l(m_);
  cv_.wait(l, [this] { return released_; });
}

void Held::mark_sent() {
  std::lock_guard l(m_);
  sent_ = true;
}

// Looks for a script first, then for a route. The match holds iterators into req.path, so req must
// outlive the handler's use of it.
Answer FakeService::dispatch(const Request& req) {
  Handler handler;
  std::smatch match;
  {
    std::lock_guard l(m_);
    auto it = scripts_.find({req.method, req.path});
    if (it != scripts_.end() && !it->second.empty()) {
      auto& front = it->second.front();
      Answer a = front.answer;
      // With times = 2 the first request lowers it to 1 and the second removes the script. A count
      // of -1 is never lowered, so that script stays in front and those queued behind it are not
      // reached. The answer is copied above because erasing destroys it.
      if (front.times > 0 && --front.times == 0) it->second.erase(it->second.begin());
      return a;
    }
    for (const auto& r : routes_) {
      if (r.method == req.method && std::regex_match(req.path, match, r.re)) {
        handler = r.handler;
        break;
      }
    }
  }
  if (!handler) return Answer::error(404, "not_found", "Nothing here.");
  try {
    // Called without m_, since handlers may call check_pow(), route() or script(), which lock it
    // themselves.
    return handler(req, match, *this);
  } catch (const std::exception&) {
    return Answer::error(500, "fake_failure", "The fake service's handler failed.");
  }
}

std::vector<Request> FakeService::log() const {
  std::lock_guard l(m_);
  return log_;
}

std::vector<Request> FakeService::requests(std::string_view method, std::string_view path) const {
  std::lock_guard l(m_);
  std::vector<Request> out;
  for (const auto& r : log_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

void FakeService::clear_log() {
  std::lock_guard l(m_);
  log_.clear();
}

// Applies to challenges issued from now on; those already issued keep the difficulty stored with
// them.
void FakeService::set_pow_difficulty(std::uint32_t d) {
  std::lock_guard l(m_);
  pow_difficulty_ = d;
}

Answer FakeService::pow_invalid() { return Answer::error(400, "pow_invalid", "The bot check failed. Try again."); }

// Malformed proofs, unknown challenges and a wrong purpose are refused before anything is erased,
// so the challenge stays usable. Past that point it is spent, even if the nonce turns out wrong.
bool FakeService::check_pow(const nlohmann::json& pow, std::string_view purpose) {
  if (!pow.is_object() || !pow.contains("challenge") || !pow.contains("nonce")) return false;
  const auto& ch = pow["challenge"];
  const auto& nonce_text = pow["nonce"];
  if (!ch.is_string() || !nonce_text.is_string()) return false;
  auto nonce = parse_nonce(nonce_text.get<std::string>());
  if (!nonce) return false;
  const std::string challenge = ch.get<std::string>();
  Issued issued;
  {
    std::lock_guard l(m_);
    auto it = issued_.find(challenge);
    if (it == issued_.end() || it->second.purpose != purpose) return false;
    issued = it->second;
    // Finding and erasing under one lock lets only one of two simultaneous proofs use the
    // challenge.
    issued_.erase(it);  // one proof per challenge
  }
  unsigned char msg[8];
  // The nonce is hashed as eight bytes, lowest first, after the challenge text: 258 becomes 02 01
  // followed by six zeros. The client must use the same layout.
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<unsigned char>(*nonce >> (8 * i));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) &&
            EVP_DigestUpdate(ctx, challenge.data(), challenge.size()) && EVP_DigestUpdate(ctx, msg, sizeof msg) &&
            EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  // Difficulty is a count of leading zero bits in the SHA-256 digest. At 4, about one nonce in 16
  // passes; at 0, any does.
  return ok && zero_bits(digest, len) >= issued.difficulty;
}

void FakeService::install_builtin_routes() {
  route("POST", "/pow", [](const Request& req, const std::smatch&, FakeService& svc) {
    auto body = req.json();
    if (!body.is_object() || !body.contains("purpose") || !body["purpose"].is_string())
      return Answer::error(400, "bad_request", "A purpose is required.");
    // Held to the end, so the difficulty stored and the one answered are the same, and the counter
    // gives no two challenges the same text.
    std::lock_guard l(svc.m_);
    // Non-ASCII on purpose: the client must hash the challenge's UTF-8 bytes.
    std::string challenge = "ch\xC3\xA9-" + std::to_string(svc.next_challenge_++) + "-" +
                            body["purpose"].get<std::string>();
    svc.issued_[challenge] = Issued{body["purpose"].get<std::string>(), svc.pow_difficulty_};
    return Answer::json({{"challenge", challenge}, {"difficulty", svc.pow_difficulty_}, {"expires", 4102444800ull}});
  });
  route("POST", "/auth/salt", [](const Request& req, const std::smatch&, FakeService& svc) {
    auto body = req.json();
    if (!body.is_object() || !body.contains("email") || !body["email"].is_string())
      return Answer::error(400, "bad_request", "An e-mail address is required.");
    // Spends the proof's challenge, so another salt request needs a new one. check_pow() locks m_,
    // which is why this handler must not hold it.
    if (!body.contains("pow") || !svc.check_pow(body["pow"], "salt")) return pow_invalid();
    // A salt that stays the same for an address: 16 bytes from its digest, base64.
    const std::string email = body["email"].get<std::string>();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(email.data(), email.size(), digest, &len, EVP_sha256(), nullptr);
    // Base64 turns 16 bytes into 24 characters, and EVP_EncodeBlock adds a terminating zero, so 25
    // of the 32 bytes are used.
    unsigned char b64[32] = {};
    EVP_EncodeBlock(b64, digest, 16);
    return Answer::json({{"salt", std::string(reinterpret_cast<char*>(b64))}});
  });
}

}  // namespace ulvo::fake
