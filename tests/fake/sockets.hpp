// Plain-socket helpers on 127.0.0.1 for the faults a TLS server cannot show: a listener that
// accepts and then never speaks (a stalled handshake), and an HTTP CONNECT proxy.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ulvo::fake {

// Accepts connections and holds them without reading or writing a byte.
class StallServer {
 public:
  StallServer();
  ~StallServer();
  StallServer(const StallServer&) = delete;
  StallServer& operator=(const StallServer&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex m_;
  std::vector<int> held_;
  std::thread thread_;
};

// A CONNECT proxy that tunnels only to 127.0.0.1 and records each tunnel's target.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() const;  // "host:port" of each CONNECT, in order

 private:
  void serve(int client);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::vector<std::string> targets_;
  std::vector<int> open_;
  std::vector<std::thread> tunnels_;
  std::thread thread_;
};

}  // namespace ulvo::fake
