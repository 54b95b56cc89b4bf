/*
 * Plays the browser's part in a sign-in over a loopback redirect. Opening a URL starts a thread
 * that asks the fake Discord for the redirect, sends plain HTTP requests to the local port it
 * names, and stores the raw answers. Collecting the answers joins those threads first, so it sees
 * finished visits. The free functions below do the socket work and can be used without a
 * FakeBrowser.
 */
#include "browser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace ulvo::fake {

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Bounds each receive to ten seconds, so a listener that never closes cannot hang the test. The
  // caller owns the returned descriptor.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_until_closed(int fd) {
  std::string out;
  char buf[4096];
  // Stops on a close, an error or the time-out alike, so a cut-off answer comes back as the part
  // received.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string loopback_round_trip(std::uint16_t port, std::string_view request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "<no connection>";
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the process.
  if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // With nothing to send, closing the write side shows the listener a client that connects and
  // leaves without a request.
  if (request.empty()) ::shutdown(fd, SHUT_WR);
  std::string out = read_until_closed(fd);
  ::close(fd);
  return out;
}

std::string loopback_get(std::uint16_t port, std::string_view path_and_query) {
  return loopback_round_trip(port, "GET " + std::string(path_and_query) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(port) +
                                       "\r\nUser-Agent: FakeBrowser/1\r\nAccept: text/html\r\n\r\n");
}

// Failures come back as text in angle brackets, so a test's comparison shows what was wrong.
std::string page_text(const std::string& answer) {
  const auto head_end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200 OK\r\n") || head_end == std::string::npos) return "<not a page: " + answer + ">";
  const std::string head = answer.substr(0, head_end);
  const std::string body = answer.substr(head_end + 4);
  if (head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") == std::string::npos) return "<bad length>";
  if (head.find("\r\nContent-Type: text/html; charset=utf-8") == std::string::npos) return "<bad type>";
  const auto p = body.find("<p>");
  const auto e = body.rfind("</p>");
  // The last closing tag must end the body. For "<p>Hi</p>", 9 bytes, it sits at 5 = 9 - 4, and
  // the 5 - 0 - 3 = 2 characters from 3 are "Hi".
  if (p == std::string::npos || e == std::string::npos || e != body.size() - 4) return "<no text>";
  return body.substr(p + 3, e - p - 3);
}

// Joins the visits still running, since destroying a joinable std::thread terminates the process.
FakeBrowser::~FakeBrowser() { answers(); }

bool FakeBrowser::open(const std::string& url) {
  std::lock_guard l(m_);
  opened_.push_back(url);
  if (fails) return false;
  // Both flags are copied now, so changing them later affects only later visits.
  visits_.emplace_back([this, url, back = comes_back.load(), yes = approve.load()] { visit(url, back, yes); });
  return true;
}

std::vector<std::string> FakeBrowser::opened() const {
  std::lock_guard l(m_);
  return opened_;
}

std::vector<std::string> FakeBrowser::answers() {
  std::vector<std::thread> running;
  {
    std::lock_guard l(m_);
    // The threads are taken out under the lock but joined without it, because a visit needs m_ to
    // store its answer and would otherwise deadlock.
    running.swap(visits_);
  }
  for (auto& t : running) t.join();
  std::lock_guard l(m_);
  return answers_;
}

void FakeBrowser::visit(std::string url, bool comes_back, bool approve) {
  if (!comes_back) return;
  const auto back = discord_.authorize(url, approve);
  if (!back) return;
  // http://127.0.0.1:PORT/callback?...
  constexpr std::string_view origin = "http://127.0.0.1:";
  if (!back->starts_with(origin)) return;
  const auto slash = back->find('/', origin.size());
  const auto port = static_cast<std::uint16_t>(std::stoi(back->substr(origin.size(), slash - origin.size())));
  const std::string target = back->substr(slash);
  const std::string path = target.substr(0, target.find('?'));
  // Stray requests go to the same path before the real one, so their answers come first. The list
  // is read without m_, so set it before opening a URL.
  for (const auto& q : stray_queries) {
    auto a = loopback_get(port, path + "?" + q);
    std::lock_guard l(m_);
    answers_.push_back(std::move(a));
  }
  auto a = loopback_get(port, target);
  std::lock_guard l(m_);
  answers_.push_back(std::move(a));
}

}  // namespace ulvo::fake
