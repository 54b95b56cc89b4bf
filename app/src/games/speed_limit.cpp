#include "games/speed_limit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "state.hpp"

namespace ulvo {

double unit_factor(const std::string& unit) {
  if (unit == "KB/s") return 1024.0;
  if (unit == "Mbit/s") return 125'000.0;
  return 1'048'576.0;
}

std::uint64_t rate_bytes(const Rate& r) {
  const double b = r.value * unit_factor(r.unit);
  if (!(b >= static_cast<double>(kMinLimit))) return kMinLimit;  // below the floor, or not a number
  // 2^64 is exact as a double; anything from there on does not fit.
  if (b >= 18'446'744'073'709'551'616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(b);
}

std::optional<std::uint64_t> limit_for(const Settings& s, bool playing, int local_minutes) {
  if (playing) return s.speed_playing.on ? std::optional(rate_bytes(s.speed_playing)) : std::nullopt;
  if (s.schedule.on) {
    const auto from = parse_hhmm(s.schedule.from), to = parse_hhmm(s.schedule.to);
    if (from && to && *from != *to) {
      const auto now = static_cast<std::uint32_t>(std::clamp(local_minutes, 0, 1439));
      const bool inside = *from < *to ? (now >= *from && now < *to) : (now >= *from || now < *to);
      if (!inside) return std::nullopt;
    }
  }
  return s.speed.on ? std::optional(rate_bytes(s.speed)) : std::nullopt;
}

std::optional<std::uint64_t> current_limit(const Core& c) {
  const int minutes = c.clock->local_minutes();
  // `running` before the settings, the one order every taker of both keeps.
  auto running = c.running.lock();
  return c.settings.with([&](const Settings& s) { return limit_for(s, !running->empty(), minutes); });
}

namespace {

class RealPauses final : public Pauses {
 public:
  void sleep(std::chrono::nanoseconds d, const std::atomic<bool>* stop) const override {
    // Steps of 50 ms: a stop is seen well within the quarter second the job's control expects.
    constexpr std::chrono::milliseconds kStep{50};
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (stop && stop->load()) return;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kStep));
    }
  }
};

}  // namespace

std::shared_ptr<const Pauses> real_pauses() {
  static const auto p = std::make_shared<const RealPauses>();
  return p;
}

void throttle(Core& c, const Pauses& pauses, std::uint64_t n, const std::atomic<bool>& stop) {
  const double want = static_cast<double>(n);
  for (;;) {
    const auto limit = current_limit(c);
    if (!limit) return;
    const double rate = static_cast<double>(*limit);
    const double capacity = std::max(rate, static_cast<double>(kMinBucketCapacity));
    const double short_by = c.rate_bucket.with([&](RateBucket& b) {
      const auto now = c.clock->steady_now();
      const double elapsed = now > b.last_refill ? std::chrono::duration<double>(now - b.last_refill).count() : 0.0;
      b.allowance = std::min(b.allowance + elapsed * rate, capacity);
      b.last_refill = now;
      // A full bucket lets any read through, so that no read can wait for more than it holds.
      if (b.allowance >= want || b.allowance >= capacity) {
        b.allowance -= want;
        return 0.0;
      }
      return want - b.allowance;
    });
    if (short_by <= 0.0) return;
    if (stop.load()) return;
    const auto wait = std::clamp(std::chrono::duration<double>(short_by / rate),
                                 std::chrono::duration<double>(kThrottleStepMin),
                                 std::chrono::duration<double>(kThrottleStepMax));
    pauses.sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(wait), &stop);
  }
}

}  // namespace ulvo
