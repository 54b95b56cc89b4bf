/*
 * Supplies the process-wide real implementations of Clock and Machine, each built on first request
 * and then shared by its callers, plus the conversion of a wall-clock instant to Unix seconds.
 */
#include "base/clock.hpp"

#include <ctime>
#include <thread>

#include "platform/machine.hpp"

namespace ulvo {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  int local_minutes() const override {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's own buffer, so concurrent calls do not overwrite each other's
    // result as localtime's shared one would.
    localtime_r(&t, &tm);
    return tm.tm_hour * 60 + tm.tm_min;
  }
};

class SystemMachine final : public Machine {
 public:
  // 0 when the system cannot tell: each user picks its own stand-in (the bot check takes 2).
  unsigned processors() const override { return std::thread::hardware_concurrency(); }
  std::string computer_name() const override { return platform::computer_name(); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto c = std::make_shared<const SystemClock>();
  return c;
}

std::shared_ptr<const Machine> system_machine() {
  static const auto m = std::make_shared<const SystemMachine>();
  return m;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  // duration_cast truncates toward zero: -0.5 s gives 0 already, -1.5 s gives -1 and is raised to
  // 0 below.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace ulvo
