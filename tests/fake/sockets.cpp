/*
 * Both servers listen on a loopback port and run an accept thread that ends when a stop flag is
 * raised. StallServer only stores what it accepts, while ConnectProxy gives each connection a
 * thread that reads one CONNECT head, dials the target and relays bytes both ways. The destructors
 * raise the flag and join the threads before closing the descriptors those threads use, so none of
 * them touches a closed or reused number.
 */
#include "sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace ulvo::fake {
namespace {

// The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads it
// back into port.
int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("listen on 127.0.0.1");
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Waits for a connection, looking at the stop flag every 50 ms.
int accept_until(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll falls through to the flag check, and a failed accept is
    // simply tried again.
    if (::poll(&p, 1, 50) > 0) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return c;
    }
  }
  return -1;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs on_connection for every connection accepted until stop is raised.
template <class F>
std::thread accept_loop(int fd, const std::atomic<bool>& stop, F on_connection) {
  // The flag is captured by reference, so its owner must join this thread before going away. The
  // -1 from accept_until ends the loop.
  return std::thread([fd, &stop, on_connection]() mutable {
    for (int c; (c = accept_until(fd, stop)) >= 0;) on_connection(c);
  });
}

bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an error return instead of a SIGPIPE that would end the test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

StallServer::StallServer() {
  listen_fd_ = listen_loopback(port_);
  thread_ = accept_loop(listen_fd_, stop_, [this](int c) {
    ++accepted_;
    std::lock_guard l(m_);
    held_.push_back(c);
  });
}

StallServer::~StallServer() {
  stop_ = true;
  thread_.join();
  // No lock is needed here, since the joined thread was the only other user of held_.
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
}

ConnectProxy::ConnectProxy() {
  listen_fd_ = listen_loopback(port_);
  thread_ = accept_loop(listen_fd_, stop_, [this](int c) {
    std::lock_guard l(m_);
    open_.push_back(c);
    tunnels_.emplace_back([this, c] { serve(c); });
  });
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  // Joining the accept thread first means that no connection or tunnel can be added while the
  // lists below are walked.
  thread_.join();
  {
    std::lock_guard l(m_);
    // Shutdown wakes a tunnel thread blocked in recv on its client, which the stop flag alone
    // would not do. The descriptors stay open until those threads are joined.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : tunnels_) t.join();
  for (int fd : open_) ::close(fd);
  ::close(listen_fd_);
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard l(m_);
  return targets_;
}

// Runs on the tunnel's own thread. It closes the upstream socket itself, but the client stays in
// open_ for the destructor to close.
void ConnectProxy::serve(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // "CONNECT host:port HTTP/1.1"
  const auto sp1 = head.find(' ');
  // Without any space sp1 is npos and sp1 + 1 wraps to 0, so sp2 is npos too and the request is
  // refused.
  const auto sp2 = head.find(' ', sp1 + 1);
  if (head.compare(0, 8, "CONNECT ") != 0 || sp2 == std::string::npos) {
    static const char refused[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    send_all(client, refused, sizeof refused - 1);
    return;
  }
  const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard l(m_);
    // Recorded before the host check, so targets refused with 502 are listed too.
    targets_.push_back(target);
  }
  const auto colon = target.rfind(':');
  const std::string host = target.substr(0, colon);
  // A missing colon or a port without leading digits gives 0, which the check below turns into a
  // 502.
  const int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
  // Loopback only: this proxy never reaches past the machine.
  int upstream = (host == "127.0.0.1" || host == "localhost") && port > 0 ? connect_loopback(port) : -1;
  if (upstream < 0) {
    static const char refused[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    send_all(client, refused, sizeof refused - 1);
    return;
  }
  static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  // The reads above may have taken bytes past the blank line; they go upstream first, or the
  // tunnel would lose its opening data.
  const std::size_t after = head.find("\r\n\r\n") + 4;
  bool alive = send_all(client, ok, sizeof ok - 1) &&
               (after >= head.size() || send_all(upstream, head.data() + after, head.size() - after));
  while (alive && !stop_.load()) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && alive; ++i) {
      // Hang-ups and errors also lead to recv, whose result then ends the loop. The end of either
      // direction closes the whole tunnel.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      alive = n > 0 && send_all(p[1 - i].fd, buf, static_cast<std::size_t>(n));
    }
  }
  ::close(upstream);
  ::shutdown(client, SHUT_RDWR);
}

}  // namespace ulvo::fake
