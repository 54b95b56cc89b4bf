// The download speed rule as a table over the settings, a running game and the time of day, and
// the shared token bucket driven by a manual clock that the limiter's own waits move.
#include "games/speed_limit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "download_pauses.hpp"
#include "state.hpp"

using namespace ulvo;
using namespace std::chrono_literals;

namespace {

constexpr int at(int h, int m) { return h * 60 + m; }

Settings with(Rate speed, Schedule schedule = {false, "22:00", "07:00"}, Rate playing = {false, 1, "MB/s"}) {
  Settings s;
  s.speed = std::move(speed);
  s.schedule = std::move(schedule);
  s.speed_playing = std::move(playing);
  return s;
}

TEST(SpeedLimit, Rates) {
  struct Case {
    Rate r;
    std::uint64_t bytes;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {{true, 500, "KB/s"}, 500 * 1024},
      {{true, 0.5, "KB/s"}, 1024},  // the floor
      {{true, 8, "Mbit/s"}, 8 * 125'000},
      {{true, 3, "MB/s"}, 3 * 1'048'576},
      {{true, 3, "GB/s"}, 3 * 1'048'576},  // an unknown unit counts as MB/s
      {{true, 1.5, "KB/s"}, 1536},
      {{true, 1000.7, "KB/s"}, 1'024'716},  // truncated
      {{true, nan, "MB/s"}, 1024},
      {{true, -5, "MB/s"}, 1024},
      {{true, 1e300, "MB/s"}, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_bytes(c.r), c.bytes) << c.r.value << " " << c.r.unit;
}

TEST(SpeedLimit, RuleTable) {
  const Rate on500{true, 500, "KB/s"}, off500{false, 500, "KB/s"};
  const Rate play_on{true, 2, "MB/s"}, play_off{false, 2, "MB/s"};
  const Schedule night{true, "22:00", "07:00"}, day{true, "09:00", "17:00"};
  const std::optional<std::uint64_t> none, limited = 500 * 1024, playing = 2 * 1'048'576;
  struct Case {
    const char* what;
    Settings s;
    bool game_running;
    int minutes;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"plain rate, schedule off", with(on500), false, at(12, 0), limited},
      {"rate off", with(off500), false, at(12, 0), none},
      // A window across midnight: [22:00, 07:00).
      {"night 21:59", with(on500, night), false, at(21, 59), none},
      {"night 22:00", with(on500, night), false, at(22, 0), limited},
      {"night 23:30", with(on500, night), false, at(23, 30), limited},
      {"night 00:00", with(on500, night), false, at(0, 0), limited},
      {"night 06:59", with(on500, night), false, at(6, 59), limited},
      {"night 07:00", with(on500, night), false, at(7, 0), none},
      {"night 12:00", with(on500, night), false, at(12, 0), none},
      {"night, rate off", with(off500, night), false, at(23, 0), none},
      // A window within the day: [09:00, 17:00).
      {"day 08:59", with(on500, day), false, at(8, 59), none},
      {"day 09:00", with(on500, day), false, at(9, 0), limited},
      {"day 16:59", with(on500, day), false, at(16, 59), limited},
      {"day 17:00", with(on500, day), false, at(17, 0), none},
      // No window applies: the plain rate holds at any time.
      {"from == to", with(on500, {true, "08:00", "08:00"}), false, at(3, 0), limited},
      {"four-character time", with(on500, {true, "7:00", "09:00"}), false, at(3, 0), limited},
      {"bad hour", with(on500, {true, "22:00", "24:00"}), false, at(3, 0), limited},
      {"schedule off outside its times", with(on500, {false, "09:00", "17:00"}), false, at(3, 0), limited},
      // A running game: the while-playing rate alone decides.
      {"playing, its rate off, window on", with(on500, night, play_off), true, at(23, 0), none},
      {"playing, its rate on, outside the window", with(on500, night, play_on), true, at(12, 0), playing},
      {"playing, its rate on, plain rate off", with(off500, {}, play_on), true, at(12, 0), playing},
      {"not playing: its rate ignored", with(off500, {}, play_on), false, at(12, 0), none},
  };
  for (const auto& c : cases) EXPECT_EQ(limit_for(c.s, c.game_running, c.minutes), c.want) << c.what;
}

// The same rule through Core: the running set, the settings lock and the clock seam.
TEST(SpeedLimit, CurrentLimitReadsCore) {
  auto clock = std::make_shared<ManualClock>();
  clock->minutes = at(23, 0);
  auto c = Core::create(CoreParts{.settings = with({true, 500, "KB/s"}, {true, "22:00", "07:00"}, {true, 1, "MB/s"}),
                                  .clock = clock});
  EXPECT_EQ(current_limit(*c), 500u * 1024);
  clock->minutes = at(7, 0);
  EXPECT_EQ(current_limit(*c), std::nullopt);
  c->running.with([](auto& r) { r.insert("game1"); });
  EXPECT_EQ(current_limit(*c), 1'048'576u);
}

using test::ClockPauses;

class Bucket : public ::testing::Test {
 protected:
  void limit_to(double kb) {
    c->settings.with([&](Settings& s) { s.speed = {true, kb, "KB/s"}; });
  }
  double allowance() const { return c->rate_bucket.copy().allowance; }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CoreRef c = Core::create(CoreParts{.settings = with({false, 5, "MB/s"}), .clock = clock});
  ClockPauses pauses{clock};
  std::atomic<bool> stop{false};
};

TEST_F(Bucket, HoldsReadsToTheLimitOverTime) {
  limit_to(100);  // 102400 bytes a second
  // The bucket starts empty: 40 reads of 64 KiB take 40 * 65536 / 102400 s of waits.
  for (int i = 0; i < 40; ++i) throttle(*c, pauses, 65536, stop);
  const double want = 40.0 * 65536 / 102400;
  EXPECT_NEAR(std::chrono::duration<double>(pauses.total()).count(), want, 0.02);
  for (auto w : pauses.waits()) {
    EXPECT_GE(w, 10ms);
    EXPECT_LE(w, 250ms);
  }
}

TEST_F(Bucket, IdleBucketLetsItsCapacityThroughThenTheRate) {
  limit_to(100);
  clock->advance(1h);  // idle: filled to the capacity of 262144 bytes, not beyond
  for (int i = 0; i < 4; ++i) throttle(*c, pauses, 65536, stop);
  EXPECT_TRUE(pauses.waits().empty());
  throttle(*c, pauses, 65536, stop);
  EXPECT_NEAR(std::chrono::duration<double>(pauses.total()).count(), 65536.0 / 102400, 0.02);
}

TEST_F(Bucket, ReadsAtFullSpeedLeaveTheBucketAlone) {
  const auto before = c->rate_bucket.copy();
  clock->advance(1h);
  throttle(*c, pauses, 65536, stop);
  EXPECT_TRUE(pauses.waits().empty());
  EXPECT_EQ(c->rate_bucket.copy().last_refill, before.last_refill);
  EXPECT_EQ(allowance(), before.allowance);
  // When a limit applies again, the first refill counts the whole idle time, capped.
  limit_to(1);
  throttle(*c, pauses, 65536, stop);
  EXPECT_TRUE(pauses.waits().empty());
  EXPECT_NEAR(allowance(), 262144.0 - 65536, 1e-6);
}

TEST_F(Bucket, StopEndsTheWaitWithoutTakingAnything) {
  limit_to(1);  // 1024 bytes a second: a 64 KiB read would wait a minute
  pauses.hook = [&] { stop = true; };
  throttle(*c, pauses, 65536, stop);
  EXPECT_EQ(pauses.waits().size(), 1u);
  EXPECT_LT(allowance(), 65536.0);
  EXPECT_GE(allowance(), 0.0) << "a stopped read takes nothing from the bucket";
}

TEST_F(Bucket, ALimitLiftedDuringTheWaitHoldsFromTheNextStep) {
  limit_to(1);
  pauses.hook = [&] { c->settings.with([](Settings& s) { s.speed.on = false; }); };
  throttle(*c, pauses, 65536, stop);
  ASSERT_EQ(pauses.waits().size(), 1u);
  EXPECT_EQ(pauses.waits()[0], 250ms);
}

TEST_F(Bucket, AGameStartedDuringTheWaitSwitchesToTheWhilePlayingRate) {
  limit_to(1);
  c->settings.with([](Settings& s) { s.speed_playing = {true, 100, "MB/s"}; });
  pauses.hook = [&] { c->running.with([](auto& r) { r.insert("game1"); }); };
  throttle(*c, pauses, 65536, stop);
  // After one step the bucket refills at 100 MB/s: 0.25 s is plenty.
  EXPECT_EQ(pauses.waits().size(), 1u);
}

}  // namespace
