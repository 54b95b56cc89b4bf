// The loopback listener of the Discord sign-in, served over real sockets on 127.0.0.1.
#include "auth/loopback.hpp"

#include "browser.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <string>

namespace ulvo {
namespace {

using namespace std::chrono_literals;

// Plays the browser against loopback_wait, which runs on a second thread and answers connections
// until a callback with the right state arrives, it is cancelled, its time runs out or accept
// fails. The fixture opens a listener on a free port, and start moves it into the wait, so every
// further wait needs SetUp again. Each request is judged by the page it gets, and each wait by the
// Result it returns. The final two tests cover sole use of a port and the query parser by
// themselves.
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

SocketFd connect_to(std::uint16_t port) { return SocketFd(fake::connect_loopback(port)); }
std::string read_all(const SocketFd& s) { return fake::read_until_closed(s.get()); }

// MSG_NOSIGNAL matters because one test writes after the other side has answered and may have
// closed; a plain send could then end the whole process with SIGPIPE.
void send_text(const SocketFd& s, std::string_view text) { ::send(s.get(), text.data(), text.size(), MSG_NOSIGNAL); }

std::string round_trip(std::uint16_t port, std::string_view request) { return fake::loopback_round_trip(port, request); }

// The query goes in exactly as given, with no encoding, so the tests control every byte of it. The
// Host line names the same address and port that the wait expects.
std::string callback(std::uint16_t port, std::string_view query) {
  return fmt::format("GET /callback?{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/html\r\n\r\n", query, port);
}

std::string page_text(const std::string& answer) { return fake::page_text(answer); }

// The three texts separate the outcomes: a wrong or missing state, a right state with a code, and
// a right state without one. Only the last two end the wait.
constexpr std::string_view kMismatchText = "That sign-in did not start in ULVO. You can close this tab.";
constexpr std::string_view kSuccessText = "You can close this tab and go back to ULVO.";
constexpr std::string_view kNoCodeText = "Discord sign-in was not completed. You can close this tab.";

// Tests call SetUp again by hand when they need another wait. It renews the listener and the port
// but not the cancel flag.
class LoopbackWait : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which bound_port then reads back, so parallel runs
    // do not collide.
    auto l = open_loopback_listener(0);
    ASSERT_TRUE(l.has_value());
    // With a non-blocking listener, accept returns at once when no client is there and so cannot
    // hold the wait past its checks for time and cancelling.
    ASSERT_TRUE(set_nonblocking(*l).has_value());
    port = bound_port(*l);
    ASSERT_NE(port, 0);
    listener = std::move(*l);
  }

  // Starts the wait on a thread of its own, as the blocking pool would run it.
  std::future<Result<std::string>> start(LoopbackTimings t = {.limit = 30s, .idle = 150ms, .receive = 3s}) {
    // The async policy is required: a deferred call would not run until get(), and the test would
    // first hang on an answer nobody sends. The lambda is mutable so that it can move the listener
    // on, and it copies the flag's pointer, so replacing cancel later does not affect a running
    // wait.
    return std::async(std::launch::async, [l = std::move(listener), p = port, c = cancel, t]() mutable {
      return loopback_wait(std::move(l), p, "st4te", c, t);
    });
  }

  // This is a real connection, so a running wait would have to serve it; the tests ask only after
  // the wait has ended.
  bool port_open() { return connect_to(port).valid(); }

  SocketFd listener;
  std::uint16_t port = 0;
  SharedFlagPtr cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(LoopbackWait, AnswersWhatIsNoCallbackAndWaitsOnUntilTheRightOne) {
  // The receive time is cut to 200 ms because the silent client further down has to sit it out in
  // full.
  auto result = start({.limit = 30s, .idle = 150ms, .receive = 200ms});
  const std::string host = fmt::format("Host: 127.0.0.1:{}", port);
  struct Case {
    const char* what;
    std::string request;
    std::string_view text;  // empty: the 404 answer
  };
  // A wrong method, path or host gets the bare 404; the page about a foreign sign-in appears only
  // once those are right. The state is compared undecoded, so "st%34te" does not match although it
  // decodes to st4te. The header name may be in capitals, its value may have spaces around it, and
  // lines may end in a bare line feed.
  const Case cases[] = {
      {"favicon", fmt::format("GET /favicon.ico HTTP/1.1\r\n{}\r\n\r\n", host), {}},
      {"other host name", fmt::format("GET /callback?state=st4te&code=c HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", port), {}},
      {"other port", "GET /callback?state=st4te&code=c HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", {}},
      {"no host line", "GET /callback?state=st4te&code=c HTTP/1.1\r\nAccept: */*\r\n\r\n", {}},
      {"post", fmt::format("POST /callback?state=st4te&code=c HTTP/1.1\r\n{}\r\n\r\n", host), {}},
      {"head", fmt::format("HEAD /callback?state=st4te&code=c HTTP/1.1\r\n{}\r\n\r\n", host), {}},
      {"lower-case method", fmt::format("get /callback?state=st4te&code=c HTTP/1.1\r\n{}\r\n\r\n", host), {}},
      {"longer path", fmt::format("GET /callbackx?state=st4te&code=c HTTP/1.1\r\n{}\r\n\r\n", host), {}},
      {"sub path", fmt::format("GET /callback/?state=st4te&code=c HTTP/1.1\r\n{}\r\n\r\n", host), {}},
      {"empty request", "", {}},
      {"not http", "\xff\xfe garbage\r\n\r\n", {}},
      {"wrong state", callback(port, "state=other&code=c"), kMismatchText},
      {"no state", callback(port, "code=c"), kMismatchText},
      {"state as prefix", callback(port, "state=st4tex&code=c"), kMismatchText},
      {"state percent-encoded", callback(port, "state=st%34te&code=c"), kMismatchText},
      {"host in capitals with spaces",
       fmt::format("GET /callback?state=nope&code=c HTTP/1.1\r\nHOST:   127.0.0.1:{}  \r\n\r\n", port), kMismatchText},
      {"bare line feeds", fmt::format("GET /callback?state=nope HTTP/1.1\n{}\n\n", host), kMismatchText},
  };
  for (const auto& c : cases) {
    const std::string answer = round_trip(port, c.request);
    if (c.text.empty())
      EXPECT_EQ(answer, kNotFound) << c.what;
    else
      EXPECT_EQ(page_text(answer), c.text) << c.what;
  }

  // A client that says nothing is answered once its time is up.
  {
    SocketFd silent = connect_to(port);
    EXPECT_EQ(read_all(silent), kNotFound);
  }
  // One receive only: the first packet of a request split in two lacks the Host line.
  {
    SocketFd s = connect_to(port);
    send_text(s, "GET /callback?state=st4te&code=c HTTP/1.1\r\n");
    EXPECT_EQ(read_all(s), kNotFound);
    // The missing part comes too late: the first packet was already judged alone and answered.
    send_text(s, host + "\r\n\r\n");
  }
  // A zero wait only asks for the status. It shows that none of the requests above, including
  // those with a right state but a wrong host or method, ended the wait.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the wait must still be going";

  // The first "code" is the one.
  EXPECT_EQ(page_text(round_trip(port, callback(port, "code=first&state=st4te&code=second"))), kSuccessText);
  EXPECT_EQ(result.get(), Result<std::string>("first"));
  EXPECT_FALSE(port_open()) << "the listener is closed when the wait ends";
}

// With the right state the wait ends either way, with the code or with "discord_denied".
TEST_F(LoopbackWait, ACallbackWithTheRightStateEndsTheWait) {
  struct Case {
    std::string query;
    std::string_view text;
    Result<std::string> result;
  };
  // The code is handed on raw, so "a%2Fb+c" stays as it is, and "code=x=y" splits at the first
  // equals sign to give "x=y". "code=" counts as an empty code and succeeds, while "code" without
  // the sign counts as none.
  const Case cases[] = {
      {"state=st4te&code=a%2Fb+c", kSuccessText, "a%2Fb+c"},
      {"state=st4te&code=", kSuccessText, ""},
      {"state=st4te&code=x=y&codes=z", kSuccessText, "x=y"},
      {"junk&codes=z&state=st4te&code", kNoCodeText, fail("discord_denied", "Discord sign-in was not completed.")},
      {"error=access_denied&state=st4te", kNoCodeText, fail("discord_denied", "Discord sign-in was not completed.")},
  };
  for (const auto& c : cases) {
    SetUp();
    // Kept because the next SetUp overwrites port.
    const std::uint16_t used = port;
    auto result = start();
    EXPECT_EQ(page_text(round_trip(port, callback(port, c.query))), c.text) << c.query;
    EXPECT_EQ(result.get(), c.result) << c.query;
    // The served connection lingers in TIME_WAIT on our side; the next run must still bind.
    auto again = open_loopback_listener(used);
    EXPECT_TRUE(again.has_value()) << c.query;
  }
}

TEST_F(LoopbackWait, EndsWithoutACallback) {
  // Cancelled before it starts: nothing is accepted.
  cancel->store(true);
  // The flag is already set when the thread starts, so this run must end without serving anyone.
  EXPECT_EQ(start().get(), Result<std::string>(fail("cancelled", "Discord sign-in cancelled.")));
  EXPECT_FALSE(port_open());

  // Cancelled while waiting: noticed after the connection in hand, or while idle.
  SetUp();
  // The old flag is still true and would end the new wait at once.
  cancel = std::make_shared<std::atomic<bool>>(false);
  auto waiting = start();
  // Getting an answer proves that the wait is running before it is cancelled, which makes this
  // case different from the one above.
  EXPECT_EQ(round_trip(port, "GET / HTTP/1.1\r\n\r\n"), kNotFound);
  cancel->store(true);
  EXPECT_EQ(waiting.get(), Result<std::string>(fail("cancelled", "Discord sign-in cancelled.")));
  EXPECT_FALSE(port_open());

  // Out of time.
  SetUp();
  cancel = std::make_shared<std::atomic<bool>>(false);
  // Nobody connects and the flag is not set, so only the 50 ms limit can end this wait.
  EXPECT_EQ(start({.limit = 50ms, .idle = 150ms, .receive = 3s}).get(),
            Result<std::string>(fail("timeout", "Discord sign-in took too long. Try again.")));
  EXPECT_FALSE(port_open());
}

TEST_F(LoopbackWait, AFailedAcceptEndsTheWait) {
  // A socket that does not listen cannot accept.
  SocketFd idle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Called directly on the test's thread, since it should return at once. Treating the failure as
  // "no client yet" would keep it going until the time limit.
  EXPECT_EQ(loopback_wait(std::move(idle), port, "st4te", cancel),
            Result<std::string>(fail("error", "Discord sign-in failed.")));
}

TEST(LoopbackListener, APortInUseCannotBeTakenAgain) {
  auto first = open_loopback_listener(0);
  ASSERT_TRUE(first.has_value());
  // The first listener is still open here. Together with the rebinding check above, this fixes the
  // rule: a port with only old connections lingering can be taken again, one with a live listener
  // cannot.
  auto second = open_loopback_listener(bound_port(*first));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), EADDRINUSE);
}

TEST(QueryParam, TakesTheFirstPartOfThatNameRaw) {
  struct Case {
    std::string_view query, name;
    std::optional<std::string_view> value;
  };
  // A part counts only if its whole name matches, case included, and it has an equals sign. So
  // "code&code=2" passes over the first part and gives "2", and "codes=1" is no match. Empty parts
  // are skipped, and "code==x=" gives "=x=" because only the first sign separates.
  const Case cases[] = {
      {"", "code", std::nullopt},
      {"code", "code", std::nullopt},
      {"code&code=2", "code", "2"},
      {"codes=1&code=2&code=3", "code", "2"},
      {"a=1&code==x=", "code", "=x="},
      {"code=a+b%20c", "code", "a+b%20c"},
      {"Code=1", "code", std::nullopt},
      {"&&code=&", "code", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query;
}

}  // namespace
}  // namespace ulvo
