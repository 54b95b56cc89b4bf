// The Discord sign-in on the product's own loopback port, the one registered with the service;
// every other Discord test takes a free port.
#include <gtest/gtest.h>

#include "discord_flow.hpp"

namespace ulvo {
namespace {

class DiscordPort : public test::DiscordFlow {};

TEST_F(DiscordPort, TheSignInListensOnTheRegisteredPort) {
  EXPECT_EQ(Timings{}.discord_port, 53682);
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
