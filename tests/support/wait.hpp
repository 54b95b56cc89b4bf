// Waiting in a test for what nothing announces (another thread's counter, a process's state, a
// file): the condition is looked at again every `step` until it holds or `limit` has passed. The
// limit is generous because a loaded CI machine is slow; it only bounds a test that is failing.
#pragma once

#include <chrono>
#include <thread>

namespace ulvo::test {

inline constexpr std::chrono::seconds kWaitLimit{30};

// True once ready() holds; false when the limit passed first (ready() is asked once more then).
template <class Ready>
bool wait_until(Ready&& ready, std::chrono::steady_clock::duration limit = kWaitLimit,
                std::chrono::steady_clock::duration step = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace ulvo::test
