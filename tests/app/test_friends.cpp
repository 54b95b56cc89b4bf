// The friends lists: reading the service's answer, the refresh with its events and cache, and the
// refreshes that must not put old lists back.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "api/request.hpp"
#include "friends/records.hpp"
#include "friends_pc.hpp"

using namespace ulvo;
using namespace std::chrono_literals;
using test::Pc;

namespace {

// Expected as the friends_error payload when a refresh gets an answer that cannot be decoded.
constexpr const char* kNotUnderstood = "The server sent something ULVO did not understand.";

// Leaves the other fields at their defaults: an empty state and no avatar, game or times.
Friend person(std::string id, std::string name) {
  Friend f;
  f.id = std::move(id);
  f.username = std::move(name);
  return f;
}

// ---- reading and writing the lists ----------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::string answer;
  std::optional<FriendsResp> lists;  // none: undecodable
};

TEST(FriendsAnswer, DecodesByTheRulesOfTheLists) {
  Friend full{"u1", "ann", "/v1/avatars/abcdefghijklmnop.png", "in_game", "chess", 5, 7};
  Friend bare = person("u2", "bob");
  Friend away = bare;
  away.state = "away";
  // Null counts as absent for avatar, game and the two times, but not for state: a missing state
  // reads as empty, a null one fails the whole answer. Arrays are read in field order, so the
  // fourth value of a friend is its state. Unknown keys are skipped, yet a repeated known key is
  // an error.
  const std::vector<DecodeCase> cases = {
      {"empty object", "{}", FriendsResp{}},
      {"white space around", " \n{\"friends\":[]}\t ", FriendsResp{}},
      {"every key",
       R"({"friends":[{"id":"u1","username":"ann","avatar":"/v1/avatars/abcdefghijklmnop.png","state":"in_game",)"
       R"("game":"chess","since":5,"last_seen":7}]})",
       FriendsResp{{full}, {}, {}}},
      {"no state is empty", R"({"incoming":[{"id":"u2","username":"bob"}]})", FriendsResp{{}, {bare}, {}}},
      {"nulls are absent", R"({"outgoing":[{"id":"u2","username":"bob","avatar":null,"game":null,"since":null,"last_seen":null}]})",
       FriendsResp{{}, {}, {bare}}},
      {"unknown keys skipped", R"({"friends":[{"id":"u2","username":"bob","mood":"fine"}],"extra":1})",
       FriendsResp{{bare}, {}, {}}},
      {"unknown state passes", R"({"friends":[{"id":"u2","username":"bob","state":"away"}]})", FriendsResp{{away}, {}, {}}},
      {"a friend as an array", R"({"friends":[["u1","ann","/v1/avatars/abcdefghijklmnop.png","in_game","chess",5,7]]})",
       FriendsResp{{full}, {}, {}}},
      {"the lists as an array", R"([[],[{"id":"u2","username":"bob"}],[]])", FriendsResp{{}, {bare}, {}}},
      {"state null", R"({"friends":[{"id":"u2","username":"bob","state":null}]})", std::nullopt},
      {"no id", R"({"friends":[{"username":"bob"}]})", std::nullopt},
      {"no user name", R"({"friends":[{"id":"u2"}]})", std::nullopt},
      {"negative time", R"({"friends":[{"id":"u2","username":"bob","since":-1}]})", std::nullopt},
      {"fractional time", R"({"friends":[{"id":"u2","username":"bob","last_seen":1.5}]})", std::nullopt},
      {"time as text", R"({"friends":[{"id":"u2","username":"bob","since":"5"}]})", std::nullopt},
      {"a list given twice", R"({"friends":[],"friends":[]})", std::nullopt},
      {"a key given twice in a friend", R"({"friends":[{"id":"u2","id":"u3","username":"bob"}]})", std::nullopt},
      {"a null list", R"({"friends":null})", std::nullopt},
      {"trailing bytes", "{} x", std::nullopt},
      {"not an object", R"("friends")", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = decode_answer<FriendsResp>(tc.answer);
    if (tc.lists) {
      // Stops the test here, since the next line dereferences the result.
      ASSERT_TRUE(got) << tc.name;
      EXPECT_EQ(*got, *tc.lists) << tc.name;
    } else {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(got.error().error.code, "bad_response") << tc.name;
    }
  }
}

// Optional fields that are not set are written as null rather than left out, so a reader finds the
// same keys in each friend.
TEST(FriendsAnswer, WritesEverySevenKeysInOrderWithNulls) {
  FriendsResp lists{{Friend{"u1", "ann", std::nullopt, "", std::nullopt, 5, std::nullopt}}, {}, {person("u2", "bob")}};
  EXPECT_EQ(json::compact(serialize_friends_resp(lists)),
            R"({"friends":[{"id":"u1","username":"ann","avatar":null,"state":"","game":null,"since":5,"last_seen":null}],)"
            R"("incoming":[],"outgoing":[{"id":"u2","username":"bob","avatar":null,"state":"","game":null,"since":null,)"
            R"("last_seen":null}]})");
}

// A time counts as milliseconds only above 100'000'000'000. One more than that is divided by 1000
// and rounded down to 100'000'000, while the boundary value itself stays untouched.
TEST(FriendsAnswer, MillisecondTimesOfFriendsOnlyBecomeSeconds) {
  Friend f = person("u1", "ann");
  f.since = 100'000'000'001;
  f.last_seen = 100'000'000'000;
  Friend ms = person("u2", "bob");
  ms.since = 1'700'000'000'999;
  ms.last_seen = 1'700'000'000;
  // The same record goes into all three lists, so the checks on incoming and outgoing show that
  // the conversion touches friends alone.
  FriendsResp lists{{f, ms}, {f}, {f}};
  friend_times_to_seconds(lists);
  EXPECT_EQ(lists.friends[0].since, 100'000'000u);
  EXPECT_EQ(lists.friends[0].last_seen, 100'000'000'000u) << "the boundary itself is seconds";
  EXPECT_EQ(lists.friends[1].since, 1'700'000'000u) << "rounded down";
  EXPECT_EQ(lists.friends[1].last_seen, 1'700'000'000u);
  EXPECT_EQ(lists.incoming[0], f) << "requests keep their times";
  EXPECT_EQ(lists.outgoing[0], f);
}

// ---- the refresh -----------------------------------------------------------------------------

class FriendsRefresh : public test::Players {};

TEST_F(FriendsRefresh, ListsReachTheCacheAndThePageInSeconds) {
  // Players and their relations are set up before the sign-in, because the first friends event
  // after it is checked against them.
  const std::string ann = add_player("ann"), bob = add_player("bob"), cat = add_player("cat");
  community.make_friends(ann, bob);
  community.add_request(cat, ann);
  auto pc = sign_in("ann");
  // Bob has reported presence in the past: the fake sends his times in milliseconds.
  auto first = pc->events("friends").at(0);
  ASSERT_EQ(first["friends"].size(), 1u);
  EXPECT_EQ(first["friends"][0]["id"], bob);
  EXPECT_EQ(first["friends"][0]["state"], "offline");
  EXPECT_EQ(first["incoming"][0]["id"], cat);
  EXPECT_EQ(first["outgoing"], json::Value::array());

  auto bob_pc = sign_in("bob");  // reports presence at once
  // Ann's refresh has to come after the service knows Bob's presence; otherwise it could still
  // read him as offline.
  ASSERT_TRUE(bob_pc->app->drain_until([&] { return community.presence(bob).has_value(); }));
  pc->enter();
  auto answer = pc->call("friends_refresh");
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value.is_null());
  auto fresh = pc->events("friends").back();
  EXPECT_EQ(fresh["friends"][0]["state"], "online");
  EXPECT_EQ(fresh["friends"][0]["since"], community.presence(bob)->since) << "milliseconds became seconds";
  EXPECT_EQ(pc->call("friends_list").value, fresh) << "the cache answers what the event carried";
}

TEST_F(FriendsRefresh, FailureKeepsTheCacheAndTellsThePageOnly) {
  add_player("ann");
  auto pc = sign_in("ann");
  // Kept for comparison: both failed refreshes below must leave exactly these empty lists in the
  // cache.
  const auto cached = pc->call("friends_list").value;
  ASSERT_EQ(cached, json::Value({{"friends", json::Value::array()}, {"incoming", json::Value::array()},
                                 {"outgoing", json::Value::array()}}));

  // The null state makes this answer undecodable although the request itself succeeds, so u9 must
  // not reach the cache.
  fake.script("GET", "/friends", fake::Answer::json({{"friends", {{{"id", "u9"}, {"username", "z"}, {"state", nullptr}}}}}));
  auto answer = pc->call("friends_refresh");
  EXPECT_TRUE(answer.ok) << "a failed refresh still answers null";
  EXPECT_EQ(pc->events("friends_error"), std::vector<json::Value>{kNotUnderstood});
  EXPECT_EQ(pc->call("friends_list").value, cached);

  fake.script("GET", "/friends", fake::Answer::error(503, "maintenance", "ULVO is down for a moment."));
  EXPECT_TRUE(pc->call("friends_refresh").ok);
  EXPECT_EQ(pc->events("friends_error").back(), "ULVO is down for a moment.") << "the service's message passes";
  // The single event is the one from the sign-in; neither failure may send lists.
  EXPECT_EQ(pc->events("friends").size(), 1u);
}

TEST_F(FriendsRefresh, NothingIsLoadedBeforeASignIn) {
  // Built directly instead of through sign_in, so no account is present and no first refresh has
  // run.
  Pc pc(fake);
  EXPECT_EQ(pc.call("friends_list").code(), "loading");
  auto answer = pc.call("friends_refresh");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(pc.events("friends_error"), std::vector<json::Value>{"Sign in to continue."});
  EXPECT_EQ(pc.call("friends_list").value, json::Value({{"code", "loading"}, {"message", "Friends are still loading."}}));
  // The refresh gives up before sending anything, so the service must not have seen a request.
  EXPECT_EQ(count("GET", "/friends"), 0u);
}

// A friends_refresh whose GET /friends the service holds until the test lets it answer with
// `held`; the requests after it are answered at once with newer lists.
class HeldRefresh {
 public:
  HeldRefresh(fake::FakeService& fake, Pc& pc, fake::Answer held) : pc_(pc) {
    // The route shares the gate: the service may still answer after a failed test has ended.
    fake.route("GET", "/friends", [gate = gate_, held](const fake::Request&, const std::smatch&, fake::FakeService&) {
      // fetch_add returns the old count, so exactly one request sees 0 and waits, even if two
      // arrive together. Later ones see 1 or more and get the newer lists at once.
      if (gate->seen.fetch_add(1) == 0) {
        // Bounded, so that a failed test cannot keep the service from stopping.
        gate->open.wait_for(std::chrono::seconds(30));
        return held;
      }
      return fake::Answer::json({{"friends", {{{"id", "new"}, {"username", "newer"}}}}});
    });
  }
  // Starts the refresh; true once its request waits at the service.
  bool start() {
    auto [reply, log] = test::make_reply();
    log_ = log;
    // Dispatched without waiting for the reply, which cannot come before finish opens the gate;
    // the log is kept so that finish can look for it.
    dispatch_command(pc_.c, "friends_refresh", "{}", reply);
    // The count rises before the request starts to wait, so 1 means it has reached the service and
    // no second one has.
    return pc_.app->drain_until([&] { return gate_->seen.load() == 1; });
  }
  // Lets the held answer go; true once the refresh has answered.
  bool finish() {
    // A promise can be set only once and throws the second time, so finish may be called once per
    // object.
    gate_->release.set_value();
    return pc_.app->drain_until([&] { return log_->count() > 0; });
  }

 private:
  struct Gate {
    std::promise<void> release;
    // Taken from release, which therefore has to be declared first.
    std::shared_future<void> open{release.get_future().share()};
    std::atomic<int> seen{0};
  };
  // Held by reference, so the Pc must outlive this object.
  Pc& pc_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<test::ReplyLog> log_;
};

TEST_F(FriendsRefresh, ARefreshThatOutlivesASignOutStoresAndSendsNothing) {
  add_player("ann");
  auto pc = sign_in("ann");
  // The route is replaced only after the sign-in, so that the refresh belonging to the sign-in is
  // not the one held back.
  HeldRefresh held(fake, *pc, fake::Answer::json({{"friends", {{{"id", "old"}, {"username", "previous"}}}}}));
  ASSERT_TRUE(held.start());
  // The account goes away while its request is still waiting at the service. The answer that
  // arrives afterwards is a good one, so it has to be dropped because of the sign-out and not
  // because it failed.
  EXPECT_TRUE(pc->call("sign_out").ok);
  ASSERT_TRUE(held.finish());

  EXPECT_EQ(pc->call("friends_list").code(), "loading") << "the next account must not see these lists";
  EXPECT_EQ(pc->events("friends").size(), 1u) << "only the loop's first refresh was sent";
  // Dropping the lists is silent: the command is still answered, but the page gets no error.
  EXPECT_TRUE(pc->events("friends_error").empty());
}

TEST_F(FriendsRefresh, AnAnswerOvertakenByANewerOneIsDropped) {
  add_player("ann");
  auto pc = sign_in("ann");
  // The held answer lists an incoming request, while the newer one has a friend and no requests,
  // as after accepting. Storing the held one last would bring the request back.
  HeldRefresh held(fake, *pc, fake::Answer::json({{"incoming", {{{"id", "old"}, {"username", "previous"}}}}}));
  ASSERT_TRUE(held.start());
  // This is the second request at the gate, so it is answered at once and its lists are stored
  // before the held answer is let go.
  EXPECT_TRUE(pc->call("friends_refresh").ok);
  const auto newer = pc->events("friends").back();
  EXPECT_EQ(newer["friends"][0]["id"], "new");
  ASSERT_TRUE(held.finish());

  EXPECT_EQ(pc->call("friends_list").value, newer) << "an accepted request must not come back";
  // One event from the sign-in and one from the newer refresh; a third would mean that the
  // overtaken answer had been sent as well.
  EXPECT_EQ(pc->events("friends").size(), 2u);
  EXPECT_TRUE(pc->events("friends_error").empty());
}

}  // namespace
