/*
 * Checks the starting values of a new core, the replacing of its stop flag, and the session lock
 * while its holder is suspended. Each test creates its own core, so no state passes between tests.
 * The lock test runs a coroutine on the core's runtime and looks at the lock both from inside and
 * after it has ended.
 */
#include "state.hpp"

#include <gtest/gtest.h>

using namespace ulvo;

TEST(CoreState, InitialValues) {
  auto clock = std::make_shared<ManualClock>();
  auto c = Core::create(CoreParts{.behind = true, .clock = clock});
  EXPECT_TRUE(c->behind);
  EXPECT_FALSE(c->signed_in.load());
  EXPECT_EQ(c->signin_gen.load(), 0u);
  EXPECT_FALSE(c->games_cache.copy());
  EXPECT_FALSE(c->friends.copy());
  EXPECT_TRUE(c->downloads.copy().empty());
  EXPECT_FALSE(c->picked_avatar.copy());
  EXPECT_FALSE(c->api.blocked_until->copy());
  auto bucket = c->rate_bucket.copy();
  EXPECT_EQ(bucket.allowance, 0.0);
  EXPECT_EQ(bucket.last_refill, clock->steady);
  EXPECT_FALSE(c->services_stop.share()->load());
  EXPECT_FALSE(c->presence_wake.pending());
}

TEST(CoreState, ReplacingAFlagRaisesTheOldOneAndLeavesTheNewOneLowered) {
  auto c = Core::create({});
  auto old_flag = c->services_stop.share();
  auto fresh = c->services_stop.replace(/*raise_old=*/true);
  EXPECT_TRUE(old_flag->load());
  EXPECT_FALSE(fresh->load());
  // share() must now hand out the very flag replace() returned, because the raise() below is
  // observed through fresh.
  EXPECT_EQ(c->services_stop.share(), fresh);
  c->services_stop.raise();
  EXPECT_TRUE(fresh->load());
}

TEST(CoreState, SessionLockIsHeldAcrossWaits) {
  auto c = Core::create({});
  int value = c->runtime->block_on([&]() -> rt::Task<int> {
    auto s = co_await c->session.lock();
    s->pending = PendingSignIn{"t1", "a@b.c", std::nullopt};
    co_await rt::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(c->session.try_lock());
    co_return static_cast<int>(s->pending->ticket.size());
  }());
  EXPECT_EQ(value, 2);
  EXPECT_TRUE(c->session.try_lock());
}
