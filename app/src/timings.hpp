// The waits of the background work, behind one seam so that tests can shorten them.
#pragma once

#include <chrono>

namespace ulvo {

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
};

}  // namespace ulvo
