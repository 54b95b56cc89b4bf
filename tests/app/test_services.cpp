// The background loops of a signed-in user, against the fake service: their first cycle, their
// waits and wake signals, what each sends, and how a sign-out and a cool-down end them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "friends_pc.hpp"
#include "services.hpp"

using namespace ulvo;
using namespace std::chrono_literals;
using test::Pc;

namespace {

// The requests each loop makes.
const std::vector<std::pair<const char*, const char*>> kLoopRequests = {
    {"POST", "/presence"},
    {"GET", "/friends"},
    {"GET", "/guard/pending"},
    {"GET", "/games"},
};

class Services : public test::Players {
 protected:
  // The presence reports sent so far, as their bodies.
  std::vector<json::Value> reports() const {
    std::vector<json::Value> out;
    for (const auto& r : fake.requests("POST", "/presence")) out.push_back(r.json());
    return out;
  }
  // Drains until every task has let go of the PC's Core: its loops have all ended.
  bool loops_ended(Pc& pc) {
    return pc.app->drain_until([&] { return pc.c.use_count() == 1; });
  }
};

TEST_F(Services, FirstCycleOfEveryLoopWorksAtOnce) {
  add_player("ann");
  Timings waits = test::waiting_timings();
  waits.guard_period = 1s;
  Pc pc(fake, waits);
  pc.sign_in(test::Players::email_of("ann"), test::kPlayerPassword);
  ASSERT_TRUE(pc.app->drain_until([&] {
    for (const auto& [method, path] : kLoopRequests)
      if (count(method, path) == 0) return false;
    return true;
  })) << "each loop works before its first wait";
  // Presence, friends and the library wait an hour after their first cycle: these came before
  // any wait.
  EXPECT_EQ(reports(), std::vector<json::Value>{json::Value({{"state", "online"}})});
  EXPECT_EQ(count("GET", "/friends"), 1u);
  EXPECT_EQ(count("GET", "/games"), 1u);
  ASSERT_TRUE(pc.wait_events("friends"));
}

TEST_F(Services, AWakeAddsOneCycleHoweverOftenItIsRaised) {
  add_player("ann");
  auto pc = sign_in("ann");
  ASSERT_EQ(count("GET", "/friends"), 1u);

  // Three raises while the refresh is under way are kept as one.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  fake.route("GET", "/friends", [gate](const fake::Request&, const std::smatch&, fake::FakeService&) {
    gate.wait_for(30s);
    return fake::Answer::json(json::Value::object());
  });
  pc->c->friends_wake.signal();
  ASSERT_TRUE(pc->app->drain_until([&] { return count("GET", "/friends") == 2; }));
  for (int i = 0; i < 3; ++i) pc->c->friends_wake.signal();
  release.set_value();
  ASSERT_TRUE(pc->wait_events("friends", 3));

  // Now the loop waits its full period: only a stop and one more wake end it.
  pc->c->services_stop.raise();
  pc->c->friends_wake.signal();
  pc->c->presence_wake.signal();
  pc->c->library_wake.signal();
  EXPECT_TRUE(loops_ended(*pc));
  EXPECT_EQ(count("GET", "/friends"), 3u) << "one cycle for the first wake, one for the three kept as one";
}

TEST_F(Services, PresenceFollowsTheSettingAndTheRunningGames) {
  add_player("ann");
  auto pc = std::make_unique<Pc>(fake, test::waiting_timings());
  ASSERT_TRUE(pc->call("settings_set", {{"patch", {{"appear_offline", true}}}}).ok);
  pc->sign_in(test::Players::email_of("ann"), test::kPlayerPassword);
  ASSERT_TRUE(pc->wait_events("friends"));
  ASSERT_TRUE(pc->app->drain_until([&] { return count("GET", "/guard/pending") >= 3; }));
  EXPECT_TRUE(reports().empty()) << "nothing while appearing offline, not even another state";

  ASSERT_TRUE(pc->call("settings_set", {{"patch", {{"appear_offline", false}}}}).ok);
  ASSERT_TRUE(pc->app->drain_until([&] { return reports().size() == 1; })) << "the change wakes the loop";
  EXPECT_EQ(reports().back(), json::Value({{"state", "online"}}));

  pc->c->running.set({"chess", "go"});
  pc->c->presence_wake.signal();
  ASSERT_TRUE(pc->app->drain_until([&] { return reports().size() == 2; }));
  EXPECT_EQ(reports().back(), json::Value({{"game", "chess"}, {"state", "in_game"}}));
  pc->c->running.set({"go"});
  pc->c->presence_wake.signal();
  ASSERT_TRUE(pc->app->drain_until([&] { return reports().size() == 3; }));
  EXPECT_EQ(reports().back(), json::Value({{"game", "go"}, {"state", "in_game"}}));
}

TEST_F(Services, ApprovalsAreSentOnlyWhenTheyChange) {
  add_player("ann");
  const json::Value a = {{"id", "a"}, {"device", "PC-A"}, {"place", "Oslo"}, {"created", 100'000'000'001ULL}, {"numbers", {1, 2}}};
  const json::Value b = {{"id", "b"}, {"device", "PC-B"}, {"numbers", json::Value::array()}};
  const json::Value a_sent = {{"id", "a"}, {"device", "PC-A"}, {"place", "Oslo"}, {"created", 100'000'000}, {"numbers", {1, 2}}};
  const json::Value b_sent = {{"id", "b"}, {"device", "PC-B"}, {"place", ""}, {"created", nullptr}, {"numbers", json::Value::array()}};
  fake.script("GET", "/guard/pending", fake::Answer::json(json::Value::array()));
  fake.script("GET", "/guard/pending", fake::Answer::json({a, b}), 2);
  fake.script("GET", "/guard/pending", fake::Answer::json({b, a}));
  // Afterwards the fake's own route answers an empty list every time.
  auto pc = sign_in("ann");
  ASSERT_TRUE(pc->app->drain_until([&] { return count("GET", "/guard/pending") >= 7; }));
  EXPECT_EQ(pc->events("guard_pending"), (std::vector<json::Value>{{a_sent, b_sent}, {b_sent, a_sent}, json::Value::array()}));
}

TEST_F(Services, SignOutEndsEveryLoopAfterItsWaitWithoutAnotherRequest) {
  add_player("ann");
  auto pc = sign_in("ann");
  ASSERT_TRUE(pc->app->drain_until([&] { return count("POST", "/presence") == 1 && count("GET", "/games") == 1; }));
  auto old_flag = pc->c->services_stop.share();
  ASSERT_TRUE(pc->call("sign_out").ok);
  EXPECT_TRUE(old_flag->load());
  EXPECT_GT(pc->c.use_count(), 1) << "the presence, friends and library loops still sit in their waits";

  // Their waits end early here; they then end without working. The approvals loop ends by itself
  // after its short sleep.
  pc->c->presence_wake.signal();
  pc->c->friends_wake.signal();
  pc->c->library_wake.signal();
  EXPECT_TRUE(loops_ended(*pc));
  EXPECT_EQ(count("POST", "/presence"), 1u);
  EXPECT_EQ(count("GET", "/friends"), 1u);
  EXPECT_EQ(count("GET", "/games"), 1u);
  EXPECT_EQ(pc->call("friends_list").code(), "loading");
}

TEST_F(Services, ALoopWaitingOutACoolDownAtSignOutSendsNothingMore) {
  add_player("ann");
  // Every loop's first request is answered with a 429 once all four have come, so that each
  // loop starts the cool-down itself and, with no wait between cycles, waits it out at once.
  struct {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
  } all;
  auto slow_down = fake::Answer::json({{"error", "rate_limited"}, {"message", "Slow down."}, {"retry_after", 2}}, 429);
  for (const auto& [method, path] : kLoopRequests) {
    fake.route(method, path, [&all, slow_down](const fake::Request&, const std::smatch&, fake::FakeService&) {
      std::unique_lock l(all.m);
      ++all.arrived;
      all.cv.notify_all();
      all.cv.wait_for(l, 30s, [&] { return all.arrived >= static_cast<int>(kLoopRequests.size()); });
      return slow_down;
    });
  }
  Timings busy = test::waiting_timings();
  busy.presence_period = busy.friends_period = busy.guard_period = busy.library_period = 0ms;
  Pc pc(fake, busy);
  pc.sign_in(test::Players::email_of("ann"), test::kPlayerPassword);
  ASSERT_TRUE(pc.wait_events("friends_error"));
  ASSERT_TRUE(pc.call("sign_out").ok);
  EXPECT_TRUE(loops_ended(pc)) << "the loops end once the cool-down has passed";
  for (const auto& [method, path] : kLoopRequests) EXPECT_EQ(count(method, path), 1u) << path;
  EXPECT_EQ(pc.events("friends_error"), std::vector<json::Value>{"Slow down."})
      << "no cycle after the sign-out, not even one that finds no token";
}

TEST_F(Services, ANewSignInReplacesTheRunningSet) {
  add_player("ann");
  auto pc = sign_in("ann");
  auto first_set = pc->c->services_stop.share();
  start_services(pc->c);
  EXPECT_TRUE(first_set->load()) << "the old set is told to end";
  EXPECT_FALSE(pc->c->services_stop.share()->load());
  ASSERT_TRUE(pc->app->drain_until([&] { return count("GET", "/friends") == 2; })) << "the new set works at once";
}

}  // namespace
