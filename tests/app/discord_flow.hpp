// The Discord flow's fixture: one PC whose browser is the fake one, which follows the opened
// address back to the loopback listener.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "accounts.hpp"
#include "auth/loopback.hpp"
#include "browser.hpp"
#include "discord.hpp"
#include "reserved_port.hpp"
#include "signin_pc.hpp"

namespace ulvo::test {

using namespace std::chrono_literals;

constexpr std::string_view kSuccessPage = "You can close this tab and go back to ULVO.";
constexpr std::string_view kMismatchPage = "That sign-in did not start in ULVO. You can close this tab.";

class BrowserOpener final : public platform::UrlOpener {
 public:
  explicit BrowserOpener(fake::FakeBrowser& b) : b_(b) {}
  bool open(const std::string& url) override { return b_.open(url); }

 private:
  fake::FakeBrowser& b_;
};

// One PC whose browser is the fake one, on a loopback port held for it (the product's
// fixed port is left to the one test of it, so that nothing else on the machine can fail these).
class DiscordFlow : public ::testing::Test {
 protected:
  Timings timings() const {
    Timings t = test::quick_timings();
    t.discord_wait_idle = 10ms;
    t.discord_port = port;
    return t;
  }
  test::Pc& pc() { return pc(timings()); }
  test::Pc& pc(Timings t) {
    if (!pc_) pc_.emplace(fake, t, std::make_shared<BrowserOpener>(browser));
    return *pc_;
  }

  // Starts a command without waiting for its answer.
  std::shared_ptr<test::ReplyLog> start(std::string_view name) {
    auto [reply, log] = test::make_reply();
    dispatch_command(pc().c, name, "{}", std::move(reply));
    return log;
  }
  test::Answer answer_of(const std::shared_ptr<test::ReplyLog>& log) {
    EXPECT_TRUE(pc().app->drain_until([&] { return log->count() > 0; }));
    auto v = json::parse_free(log->first().json);
    return {log->first().resolved, v ? *v : json::Value(), log->first().json};
  }

  void add_account(const std::string& email, const std::string& username, bool discord_linked) {
    fake::AccountSpec setup;
    setup.email = email;
    setup.username = username;
    setup.password = "a long password 1";
    setup.discord = discord_linked;
    accounts.add(std::move(setup));
  }

  bool port_free() const { return open_loopback_listener(port).has_value(); }
  std::size_t sent(std::string_view method, std::string_view path) const { return fake.requests(method, path).size(); }

  ReservedPort reserved;
  const std::uint16_t port = reserved.port();
  test::DataFolderGuard folder;
  fake::FakeService fake;
  fake::Accounts accounts{fake};
  fake::FakeDiscord discord{fake, accounts};
  fake::FakeBrowser browser{discord};
  std::optional<test::Pc> pc_;
};

}  // namespace ulvo::test
