#include "auth/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <unicode/unistr.h>

namespace ulvo {
namespace {

using std::chrono::steady_clock;

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kMismatch = "That sign-in did not start in ULVO. You can close this tab.";
constexpr std::string_view kNoCode = "Discord sign-in was not completed. You can close this tab.";
constexpr std::string_view kSuccess = "You can close this tab and go back to ULVO.";

AppError cancelled() { return app_error("cancelled", "Discord sign-in cancelled."); }
AppError failed() { return app_error("error", "Discord sign-in failed."); }

// The request as text: a browser sends UTF-8, anything else is replaced rather than refused.
std::string as_utf8(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

std::string_view trim_ows(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // A character that is not white space was found from the front, so the search from the back
  // finds one too.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// Calls f(line) for each line, split at "\n" with a "\r" before it dropped; stops when f says so.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (true) {
    const auto nl = text.find('\n');
    // A last line without "\n" is passed on as well: "a\r\nb" gives "a" and "b", and empty text
    // gives one empty line.
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line) || nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

struct Handled {
  std::string answer;
  std::optional<Result<std::string>> result;  // set when the wait ends with this request
};

Handled handle_request(std::string_view text, std::uint16_t port, std::string_view expected_state) {
  // The Host header must name this exact address and port. A page whose own host name resolves to
  // this PC sends that name instead and gets the 404.
  const std::string host = fmt::format("127.0.0.1:{}", port);
  bool host_ok = false;
  std::string_view first;
  bool is_first = true;
  for_each_line(text, [&](std::string_view line) {
    if (is_first) {
      first = line;
      is_first = false;
    } else if (line.size() >= 5 && ascii_iequals(line.substr(0, 5), "host:") &&
               trim_ows(line.substr(5)) == host) {
      host_ok = true;
    }
    // Going on until the host matches is enough, since the request line has been stored by then.
    return !host_ok;
  });

  std::string_view query;
  bool path_ok = false;
  if (first.starts_with("GET ")) {
    std::string_view target = first.substr(4);
    // "GET /callback?code=a&state=b HTTP/1.1" leaves the target "/callback?code=a&state=b"; the
    // "?" is at 9, so the path is "/callback" and the query "code=a&state=b".
    target = target.substr(0, target.find(' '));
    const auto q = target.find('?');
    path_ok = target.substr(0, q) == "/callback";
    if (q != std::string_view::npos) query = target.substr(q + 1);
  }
  // No result means the wait goes on, so a browser asking for its favicon does not end the
  // sign-in.
  if (!host_ok || !path_ok) return {std::string(kNotFound), std::nullopt};

  // The state comes before the code, so a return that belongs to another sign-in cannot end this
  // one, not even as denied. A missing state counts as empty.
  if (query_param(query, "state").value_or("") != expected_state) return {loopback_page(kMismatch), std::nullopt};
  const auto code = query_param(query, "code");
  if (!code)
    return {loopback_page(kNoCode), Result<std::string>(fail("discord_denied", "Discord sign-in was not completed."))};
  return {loopback_page(kSuccess), Result<std::string>(std::string(*code))};
}

// Waits up to `d` for the descriptor to become readable; false on time-out or failure.
bool wait_readable(int fd, std::chrono::milliseconds d) {
  pollfd p{fd, POLLIN, 0};
  // poll takes a negative time as no limit at all, hence the floor of 0.
  const int r = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(d.count(), 0)));
  return r > 0;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // closed connection into an error instead of a SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away: nothing to tell it
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One connection: one receive, one answer, closed.
Handled serve(SocketFd conn, std::uint16_t port, std::string_view expected_state, std::chrono::milliseconds receive) {
  char buf[4096];
  ssize_t n = 0;
  // The non-blocking mode of the listener does not carry over to accepted sockets on Linux.
  // Without this wait, a browser that connects and sends nothing would hold recv, and with it the
  // cancel flag and the time limit. If nothing comes, n stays 0 and the empty request gets the
  // 404.
  if (wait_readable(conn.get(), receive)) {
    do {
      n = ::recv(conn.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
  }
  // The converted text lives only until the end of this statement; the result holds strings of its
  // own, not views into it.
  Handled h = handle_request(as_utf8(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0)), port,
                             expected_state);
  send_all(conn.get(), h.answer);
  return h;
}

}  // namespace

void SocketFd::reset(int fd) {
  // A negative descriptor means that nothing is held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<SocketFd, int> open_loopback_listener(std::uint16_t port) {
  SocketFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(errno);
  const int one = 1;
  // Lets the port be bound again while old connections of an earlier run are still in TIME_WAIT.
  // On Linux a port with an active listener is still refused, and take_port then tries again.
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::unexpected(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Bound to the loopback address alone, so other machines cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
  if (::listen(s.get(), 128) != 0) return std::unexpected(errno);
  return s;
}

std::uint16_t bound_port(const SocketFd& s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // 0 stands for failure, as a bound socket has a real port even when bind was asked for 0 and the
  // system chose one.
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return 0;
  return ntohs(addr.sin_port);
}

Status set_nonblocking(const SocketFd& s) {
  // The present flags are read first so that setting O_NONBLOCK keeps them.
  const int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(io_error(errno));
  return {};
}

std::optional<std::string_view> query_param(std::string_view query, std::string_view name) {
  while (true) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const auto eq = part.find('=');
    // Only the first "=" splits, so "code=x=y" gives "x=y". The first match wins, "code=" gives an
    // empty value rather than none, and a part without "=" is passed over. The view points into
    // `query`.
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// The message goes into the HTML as it stands, so it must be text that needs no escaping, like the
// constants above.
std::string loopback_page(std::string_view message) {
  const std::string body = fmt::format(
      "<!doctype html><meta charset=utf-8><title>ULVO</title><body style=\"background:#0f0f11;color:#f2f2ef;"
      "font:16px Segoe UI,sans-serif;display:grid;place-items:center;height:100vh;margin:0\"><p>{}</p>",
      message);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: "
      "no-store\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

Result<std::string> loopback_wait(SocketFd listener, std::uint16_t port, std::string expected_state,
                                  SharedFlagPtr cancel, LoopbackTimings timings) {
  // The steady clock keeps the limit right when the PC's time is changed.
  const auto deadline = steady_clock::now() + timings.limit;
  if (cancel->load()) return fail(cancelled());
  while (true) {
    const auto now = steady_clock::now();
    if (now > deadline) return fail("timeout", "Discord sign-in took too long. Try again.");

    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    SocketFd conn(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!conn.valid()) {
      // A browser that gave up on its connection before we took it is no reason to end the wait.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) return fail(failed());
      // Waiting on the listener instead of sleeping takes a connection as soon as it comes.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
      // With no browser connecting, a cancel is noticed after timings.idle at the latest.
      wait_readable(listener.get(), std::min(timings.idle, left));
    } else {
      if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return fail(failed());
      Handled h = serve(std::move(conn), port, expected_state, timings.receive);
      // Comes before the cancel test, so a code that has already arrived wins over a cancel at the
      // same moment.
      if (h.result) return std::move(*h.result);
    }
    if (cancel->load()) return fail(cancelled());
  }
}

LoopbackHandled handle_loopback_request(std::string_view bytes, std::uint16_t port, std::string_view expected_state) {
  Handled h = handle_request(as_utf8(bytes), port, expected_state);
  return {std::move(h.answer), std::move(h.result)};
}

rt::Task<Result<std::string>> spawn_loopback_wait(std::shared_ptr<rt::Runtime> runtime, SocketFd listener,
                                                  std::uint16_t port, std::string expected_state,
                                                  SharedFlagPtr cancel, LoopbackTimings timings) {
  try {
    // The job owns the listener and its own copies of the rest; it is mutable so that it can move
    // them on.
    auto job = [listener = std::move(listener), port, state = std::move(expected_state), cancel = std::move(cancel),
                timings]() mutable {
      return loopback_wait(std::move(listener), port, std::move(state), std::move(cancel), timings);
    };
    co_return co_await runtime->blocking(std::move(job));
  } catch (...) {
    // An exception becomes an ordinary failure, so discord_flow has only a Result to check.
    co_return fail(failed());
  }
}

}  // namespace ulvo
