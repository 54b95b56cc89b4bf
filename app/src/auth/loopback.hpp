// The one-shot HTTP listener on the loopback address that the browser comes back to at the end
// of a Discord sign-in or link: it answers every request with a short page or a 404 and returns
// the code of the first callback that carries the expected state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/locked.hpp"
#include "base/runtime.hpp"

namespace ulvo {

// A socket descriptor, closed when dropped.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(SocketFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SocketFd& operator=(SocketFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a TCP listener on 127.0.0.1 (IPv4, backlog 128, SO_REUSEADDR). Port 0 picks a free
// one. The error is the errno of the step that failed.
std::expected<SocketFd, int> open_loopback_listener(std::uint16_t port);

// The port a socket is bound to, 0 when it cannot be read.
std::uint16_t bound_port(const SocketFd& s);

// The io error with the system's text on failure.
Status set_nonblocking(const SocketFd& s);

// How long the wait goes on. Tests shorten them; the defaults are the product's.
struct LoopbackTimings {
  std::chrono::milliseconds limit{180'000};  // the whole wait
  std::chrono::milliseconds idle{150};       // longest stretch without a look at the cancel flag
  std::chrono::milliseconds receive{3'000};  // for the request of an accepted connection
};

// The value of the first "name=value" part of a query, raw (no percent-decoding).
std::optional<std::string_view> query_param(std::string_view query, std::string_view name);

// A complete HTTP answer showing the message on a small page. The message is put in as it is:
// only fixed texts are passed.
std::string loopback_page(std::string_view message);

// What the listener does with the text of one request to `port`: the answer it sends, and the
// outcome of the wait when this request ends it (a callback carrying `expected_state`).
struct LoopbackHandled {
  std::string answer;
  std::optional<Result<std::string>> result;
};
LoopbackHandled handle_loopback_request(std::string_view bytes, std::uint16_t port, std::string_view expected_state);

// Serves the listener (already non-blocking; taken over and closed before returning) until a
// callback with the expected state arrives, the time runs out or the cancel flag is set. The
// result is the callback's code exactly as it stands in the query.
Result<std::string> loopback_wait(SocketFd listener, std::uint16_t port, std::string expected_state,
                                  SharedFlagPtr cancel, LoopbackTimings timings = {});

// loopback_wait on the runtime's blocking pool; a wait that ends without a result is "Discord
// sign-in failed.".
rt::Task<Result<std::string>> spawn_loopback_wait(std::shared_ptr<rt::Runtime> runtime, SocketFd listener,
                                                  std::uint16_t port, std::string expected_state,
                                                  SharedFlagPtr cancel, LoopbackTimings timings = {});

}  // namespace ulvo
