// A browser for the Discord sign-in. open() follows the address to the fake Discord's page and
// from there back to the loopback listener, on a thread of its own as a real browser would, and
// keeps what the listener answered.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "discord.hpp"

namespace ulvo::fake {

class FakeBrowser {
 public:
  explicit FakeBrowser(FakeDiscord& discord) : discord_(discord) {}
  ~FakeBrowser();  // waits for the visits in flight
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  // How a visit goes, read when the address is opened.
  std::atomic<bool> fails{false};          // open() reports a failure and visits nothing
  std::atomic<bool> approve{true};         // the user's answer on Discord's page
  std::atomic<bool> comes_back{true};      // false: the user never leaves Discord's page
  std::vector<std::string> stray_queries;  // callbacks that arrive first (a stale tab); set before
                                           // the first open

  bool open(const std::string& url);

  std::vector<std::string> opened() const;
  // The listener's answers, in order, once the visits in flight are over.
  std::vector<std::string> answers();

 private:
  void visit(std::string url, bool comes_back, bool approve);

  FakeDiscord& discord_;
  mutable std::mutex m_;
  std::vector<std::string> opened_;
  std::vector<std::string> answers_;
  std::vector<std::thread> visits_;
};

// A connection to 127.0.0.1:port whose reads give up after 10 s; -1 when nothing listens.
int connect_loopback(std::uint16_t port);
// Everything the peer sends until it closes.
std::string read_until_closed(int fd);

// Sends raw request bytes to 127.0.0.1:port and reads the answer until the peer closes, leaving
// the closing to the listener like a browser (an empty request is ended at once). Gives
// "<no connection>" when nothing listens.
std::string loopback_round_trip(std::uint16_t port, std::string_view request);

// The browser's GET of a path on 127.0.0.1:port, with the Host line a browser sends.
std::string loopback_get(std::uint16_t port, std::string_view path_and_query);

// The text of a page the listener answered, after checking that the answer is a whole 200 page
// whose length is announced right; a description of what is wrong otherwise.
std::string page_text(const std::string& answer);

}  // namespace ulvo::fake
