// The waits of the background work, behind one seam so that tests can shorten them.
#pragma once

#include <chrono>
#include <cstdint>

namespace ulvo {

// The port of the Discord sign-in's redirect address: registered with the service, so fixed.
inline constexpr std::uint16_t kDiscordPort = 53682;

struct Timings {
  // The poll of this device's own sign-in while it waits for approval: a request every period,
  // given up after the limit.
  std::chrono::milliseconds ticket_poll_period{2'000};
  std::chrono::milliseconds ticket_poll_limit{660'000};
  // The waits between the passes of the background loops started at sign-in.
  std::chrono::milliseconds presence_period{45'000};
  std::chrono::milliseconds friends_period{30'000};
  std::chrono::milliseconds guard_period{5'000};
  std::chrono::milliseconds library_period{300'000};
  // The Discord sign-in: its loopback port, the pause between two attempts to take it, and the
  // wait for the browser's return with its longest stretch between two looks at the cancel flag
  // and its time for one request.
  std::uint16_t discord_port = kDiscordPort;
  std::chrono::milliseconds discord_listen_retry{100};
  std::chrono::milliseconds discord_wait_limit{180'000};
  std::chrono::milliseconds discord_wait_idle{150};
  std::chrono::milliseconds discord_receive{3'000};
};

}  // namespace ulvo
