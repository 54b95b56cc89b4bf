// Time and machine facts behind small seams, so that tests can fix them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ulvo {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Minutes after local midnight, 0..1439.
  virtual int local_minutes() const = 0;
};

class Machine {
 public:
  virtual ~Machine() = default;
  virtual unsigned processors() const = 0;   // 0 when the system cannot tell
  virtual std::string computer_name() const = 0;  // empty when the system gives none
};

std::shared_ptr<const Clock> system_clock();
std::shared_ptr<const Machine> system_machine();

// Unix seconds of a wall-clock instant, rounded down; before 1970 gives 0.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// A clock that only moves when told to: for tests.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return steady; }
  std::chrono::system_clock::time_point wall_now() const override { return wall; }
  int local_minutes() const override { return minutes; }
  void advance(std::chrono::nanoseconds d) {
    steady += d;
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1'700'000'000)};
  int minutes = 12 * 60;
};

}  // namespace ulvo
