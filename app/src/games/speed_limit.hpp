// The download speed limit: the user's rates and daily window turned into bytes per second, and
// the one token bucket (Core.rate_bucket) through which every read of every download passes, so
// that the limit holds for the program as a whole, whatever the number of jobs and threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "settings.hpp"

namespace ulvo {

struct Core;

// The lowest limit: a rate below it (or one that is not a number) is raised to it.
inline constexpr std::uint64_t kMinLimit = 1024;
// The bucket holds at least this much, so that an idle bucket lets a burst of a few reads through.
inline constexpr std::uint64_t kMinBucketCapacity = 262'144;
// Bounds of one wait for allowance: short enough that a stop or a change of the limit is seen
// within a quarter second, long enough not to spin.
inline constexpr std::chrono::milliseconds kThrottleStepMin{10};
inline constexpr std::chrono::milliseconds kThrottleStepMax{250};

// Bytes per second of one unit: "KB/s" 1024, "Mbit/s" 125000, any other ("MB/s") 1048576.
double unit_factor(const std::string& unit);

// A rate in whole bytes per second: at least kMinLimit, saturating at the largest count.
std::uint64_t rate_bytes(const Rate& r);

// The limit the settings give, without looking anything up: while a game runs the while-playing
// rate alone decides; otherwise the plain rate applies, but with the schedule on (two valid,
// different times) only inside its window [from, to), which may run across midnight.
// `local_minutes` is the local time of day in minutes after midnight. None: full speed.
std::optional<std::uint64_t> limit_for(const Settings& s, bool playing, int local_minutes);

// The limit in force now: Core.running, then (while holding it) the settings lock, and the
// local time of day from Core's clock.
std::optional<std::uint64_t> current_limit(const Core& c);

// The sleeps of the downloader, behind a seam so that tests can record them and move a manual
// clock instead of waiting.
class Pauses {
 public:
  virtual ~Pauses() = default;
  // Sleeps `d`; with a stop flag, returns as soon as it is seen raised (looked at in short steps).
  virtual void sleep(std::chrono::nanoseconds d, const std::atomic<bool>* stop) const = 0;
};
std::shared_ptr<const Pauses> real_pauses();

// Holds a read of n bytes (at most 64 KiB) back until the limit allows it, or returns earlier
// once `stop` is raised, taking nothing. Without a limit it returns at once and leaves the bucket
// untouched.
void throttle(Core& c, const Pauses& pauses, std::uint64_t n, const std::atomic<bool>& stop);

}  // namespace ulvo
