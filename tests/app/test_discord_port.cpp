// The Discord sign-in on the product's own loopback port, the one registered with the service;
// every other Discord test takes a free port.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "discord_flow.hpp"
#include "reserved_port.hpp"
#include "wait.hpp"

namespace ulvo {
namespace {

class DiscordPort : public test::DiscordFlow {};

TEST_F(DiscordPort, TheSignInListensOnTheRegisteredPort) {
  EXPECT_EQ(Timings{}.discord_port, 53682);
  // The port lies in the range the kernel hands out to outgoing connections; on a machine busy
  // with loopback traffic one of them can hold it for a moment. Held here first, it is kept from
  // them while the sign-in's own listener can still take it.
  std::unique_ptr<test::ReservedPort> held;
  const bool got = test::wait_until([&] {
    try {
      held = std::make_unique<test::ReservedPort>(Timings{}.discord_port);
    } catch (const std::runtime_error&) {
    }
    return held != nullptr;
  }, test::kWaitLimit, std::chrono::milliseconds(20));
  ASSERT_TRUE(got) << "port 53682 stayed busy";
  discord.set_user("new@example.com");
  Timings t = timings();
  t.discord_port = Timings{}.discord_port;
  auto a = pc(t).call("auth_discord");
  ASSERT_TRUE(a.ok) << a.text;
  ASSERT_EQ(discord.starts().size(), 1u);
  EXPECT_EQ(discord.starts()[0].redirect_uri, "http://127.0.0.1:53682/callback");
  EXPECT_EQ(browser.answers().size(), 1u) << "the browser came back to that port";
}

}  // namespace
}  // namespace ulvo
