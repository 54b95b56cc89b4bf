// The downloader's waits for tests: recorded, and passed on a manual clock instead of slept, with
// a hook run at each.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include "base/clock.hpp"
#include "games/speed_limit.hpp"

namespace ulvo::test {

class ClockPauses final : public Pauses {
 public:
  explicit ClockPauses(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  void sleep(std::chrono::nanoseconds d, const std::atomic<bool>*) const override {
    std::function<void()> h;
    {
      std::lock_guard l(m_);
      waits_.push_back(d);
      if (clock_) clock_->advance(d);
      h = hook;
    }
    if (h) h();
  }
  // In whole milliseconds, rounded down.
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard l(m_);
    std::vector<std::chrono::milliseconds> out;
    for (auto w : waits_) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(w));
    return out;
  }
  std::chrono::nanoseconds total() const {
    std::lock_guard l(m_);
    return std::accumulate(waits_.begin(), waits_.end(), std::chrono::nanoseconds(0));
  }
  std::function<void()> hook;

 private:
  std::shared_ptr<ManualClock> clock_;
  mutable std::mutex m_;
  mutable std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace ulvo::test
