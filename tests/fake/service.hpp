// The fake ULVO service: real HTTPS on 127.0.0.1 with the test PKI, a table of route handlers
// over shared state, answers scripted per test, and a log of every request.
//
//   FakeService fake;                                   // listens on a free port
//   fake.script("GET", "/me", Answer::json({{"id", "u1"}, {"username", "ann"}}));
//   ... client requests fake.base() + "/me" ...
//   auto seen = fake.requests("GET", "/me");
//
// Paths in routes, scripts and the log are relative to the API prefix "/v1", raw as they came on
// the wire (no percent-decoding). Built-in routes: POST /pow (challenges at the difficulty set
// with set_pow_difficulty) and POST /auth/salt, which checks its proof of work like the real
// service. Later suites add their own routes with route().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ulvo::fake {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct Request {
  std::string method;
  std::string target;  // the raw request target, with the prefix and the query
  std::string path;    // relative to the prefix, without the query
  std::string query;   // after "?", raw; empty when none
  Headers headers;     // names lower-case
  std::string body;
  int remote_port = 0;  // the client's port: the same one for requests over one connection

  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON, or null when it is none.
  nlohmann::json json() const;
};

// One answer, with the faults a test may want.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Headers headers;
  std::chrono::milliseconds delay{0};   // before the status line is sent
  std::optional<std::size_t> cut_after; // announce the whole body, send this many bytes, then drop
  bool unannounced = false;             // no content-length: the body is sent in chunks
  // Announce the whole body and send it in pieces of pace_bytes, waiting `pace` before each
  // piece but the first: a slow server, or (with a long pace) one that stalls mid-body.
  std::size_t pace_bytes = 0;
  std::chrono::milliseconds pace{0};

  static Answer json(const nlohmann::json& body, int status = 200);
  static Answer error(int status, std::string code, std::string message);
  static Answer text(int status, std::string body, std::string content_type = "text/plain");
};

// Whether the calling thread is one of a FakeService's own (its listener, or one answering a
// request): a test that watches the client's memory leaves the service's out.
bool on_service_thread();

class FakeService;
using Handler = std::function<Answer(const Request&, const std::smatch&, FakeService&)>;

// One request held at the service: its answer is made when it arrives, as the service then
// stands, and sent only once the test lets it go (or the service stops).
class Held {
 public:
  bool arrived() const;
  // The answer has been handed to the connection.
  bool sent() const;
  void release();

 private:
  friend class FakeService;
  void arrive();
  void wait_released();
  void mark_sent();

  mutable std::mutex m_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool released_ = false;
  bool sent_ = false;
};

class FakeService {
 public:
  // port 0: a free port.
  explicit FakeService(int port = 0);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  std::string base() const;  // "https://127.0.0.1:PORT/v1"
  static const std::string& ca_pem();

  // A handler for method and a path pattern (ECMAScript regex over the whole relative path).
  // A later route for the same method and pattern replaces the earlier one.
  void route(std::string method, std::string pattern, Handler handler);

  // The next `times` requests to method and path (-1: all of them) get this answer instead of
  // the route's. Scripts for the same request queue up in order.
  void script(std::string method, std::string path, Answer answer, int times = 1);

  // Holds the next request to method and path that no earlier hold has taken; holds for the
  // same request queue up in order.
  std::shared_ptr<Held> hold(std::string method, std::string path);

  std::vector<Request> log() const;
  std::vector<Request> requests(std::string_view method, std::string_view path) const;
  void clear_log();

  // ---- proof of work ----
  void set_pow_difficulty(std::uint32_t d);
  // Checks a proof {"challenge", "nonce"} against a challenge this service issued for `purpose`;
  // each challenge is good for one proof.
  bool check_pow(const nlohmann::json& pow, std::string_view purpose);
  // The answer the service gives a bad proof.
  static Answer pow_invalid();

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::regex re;
    Handler handler;
  };
  struct Script {
    Answer answer;
    int times;
  };
  struct Issued {
    std::string purpose;
    std::uint32_t difficulty;
  };

  void install_builtin_routes();
  Answer dispatch(const Request& req);
  void wait(std::chrono::milliseconds d);

  struct Server;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex m_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::map<std::pair<std::string, std::string>, std::vector<Script>> scripts_;
  std::map<std::pair<std::string, std::string>, std::vector<std::shared_ptr<Held>>> holds_;
  std::vector<std::shared_ptr<Held>> all_holds_;  // let go when the service stops
  std::vector<Request> log_;
  std::uint32_t pow_difficulty_ = 4;
  std::uint64_t next_challenge_ = 1;
  std::map<std::string, Issued> issued_;
};

}  // namespace ulvo::fake
