// Two accounts, one after the other, on one PC, through the real dispatch against the fake
// service: whatever the first account's loops and commands were asking the service when it
// signed out, its answers reach neither the next account's lists nor the page after the
// sign-out, in whichever order they come back; and while the sign-out waits for the service, no
// new request goes out with the leaving account's token.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/bridge.hpp"
#include "friends_pc.hpp"

using namespace ulvo;
using test::Pc;

namespace {

// The requests held while the accounts change: each loop's, a command's follow-up refresh, and
// the user record the page asks for.
const std::vector<std::string> kHeld = {"friends loop",           "presence loop", "library loop", "approvals loop",
                                        "follow-up of an accept", "user record"};

struct ReleaseOrder {
  const char* name;
  std::vector<std::string> order;
};

class AccountSwitch : public test::Players {
 protected:
  // A held request, and the reply of the command that made it, if a command did.
  struct Held {
    std::shared_ptr<fake::Held> at_service;
    std::shared_ptr<test::ReplyLog> reply;
  };

  // Holds the next request to method and path and waits until it is there, running `poke`
  // meanwhile (again and again for a loop: its wake may first end the wait of a stopped set's).
  void hold(Pc& pc, const std::string& name, const char* method, const char* path, const std::function<void()>& poke) {
    auto h = fake.hold(method, path);
    ASSERT_TRUE(pc.app->drain_until([&] {
      poke();
      return h->arrived();
    })) << name << " never reached the service";
    held_[name].at_service = h;
  }
  // Sends a command without waiting for its answer.
  std::shared_ptr<test::ReplyLog> send(Pc& pc, const char* command, const json::Value& args = json::Value::object()) {
    auto [reply, log] = test::make_reply();
    dispatch_command(pc.c, command, json::compact(args), std::move(reply));
    return log;
  }
  // Lets the held request go and waits until the service has answered it (and the command that
  // made it, if any, has answered the page).
  void release(Pc& pc, const std::string& name) {
    Held& h = held_.at(name);
    h.at_service->release();
    ASSERT_TRUE(pc.app->drain_until([&] { return h.at_service->sent() && (!h.reply || h.reply->count() > 0); }))
        << name << " was not answered";
  }

  std::map<std::string, Held> held_;
};

std::vector<std::string> ids(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.at("id"));
  return out;
}

TEST_F(AccountSwitch, NothingOfTheFirstAccountReachesTheNextInAnyOrder) {
  const std::vector<ReleaseOrder> orders = {
      {"as they came", kHeld},
      {"newest first", {kHeld.rbegin(), kHeld.rend()}},
      {"commands first",
       {"user record", "follow-up of an accept", "friends loop", "presence loop", "library loop", "approvals loop"}},
      {"mixed",
       {"library loop", "follow-up of an accept", "approvals loop", "user record", "friends loop", "presence loop"}},
  };
  int row = 0;
  for (const auto& o : orders) {
    SCOPED_TRACE(o.name);
    held_.clear();
    const std::string n = std::to_string(row++);

    // Ann: a friend, a friend request, a sign-in of hers that waits for this PC's approval, and a
    // library of her own. Her sign-ins ask for a second step, which her authenticator answers.
    const std::string ann_name = "ann" + n, zoe_name = "zoe" + n, quin_name = "quin" + n;
    fake::AccountSpec ann_setup;
    ann_setup.email = email_of(ann_name);
    ann_setup.username = ann_name;
    ann_setup.password = test::kPlayerPassword;
    ann_setup.second_step = fake::SecondStep::Guard;
    ann_setup.authenticator = true;
    const std::string ann = accounts.add(std::move(ann_setup));
    const std::string zoe = add_player(zoe_name), quin = add_player(quin_name);
    community.make_friends(ann, zoe);
    community.add_request(quin, ann);
    const std::string ann_game = "ann-quest-" + n;
    library.list_for(ann, {{.id = ann_game, .name = "Ann's Quest", .version = 2, .notes = {"Ann's notes"}, .access = true}});
    // Bob: a friend and a library of his own.
    const std::string bob = add_player("bob" + n), bea = add_player("bea" + n);
    community.make_friends(bob, bea);
    const std::string bob_game = "bob-quest-" + n;
    library.list_for(bob, {{.id = bob_game, .name = "Bob's Quest", .access = true}});

    Pc pc(fake, test::waiting_timings());
    auto step = pc.call("auth_sign_in", {{"email", email_of(ann_name)}, {"password", test::kPlayerPassword}});
    ASSERT_EQ(step.value["step"], "guard") << step.value.dump();
    auto done = pc.call("auth_verify", {{"method", "code"}, {"code", accounts.authenticator_code(email_of(ann_name))}});
    ASSERT_EQ(done.value, json::Value({{"step", "done"}}));
    ASSERT_TRUE(pc.app->drain_until([&] { return !pc.events("friends").empty() && !pc.events("games").empty(); }));
    {
      Pc second(fake);  // Ann's other PC, whose sign-in then waits for her approval
      auto waits = second.call("auth_sign_in", {{"email", email_of(ann_name)}, {"password", test::kPlayerPassword}});
      ASSERT_EQ(waits.value["step"], "guard");
    }
    pc.enter();
    ASSERT_TRUE(pc.wait_events("guard_pending"));
    const auto approvals = pc.events("guard_pending").back();
    ASSERT_EQ(approvals.size(), 1u);
    const std::string approval = approvals[0]["id"];

    // Every loop's next request, and the refresh that follows Ann's accepting a request.
    ASSERT_NO_FATAL_FAILURE(hold(pc, "friends loop", "GET", "/friends", [&] { pc.c->friends_wake.signal(); }));
    ASSERT_NO_FATAL_FAILURE(hold(pc, "presence loop", "POST", "/presence", [&] { pc.c->presence_wake.signal(); }));
    ASSERT_NO_FATAL_FAILURE(hold(pc, "library loop", "GET", "/games", [&] { pc.c->library_wake.signal(); }));
    ASSERT_NO_FATAL_FAILURE(hold(pc, "approvals loop", "GET", "/guard/pending", [] {}));
    auto& accepted = held_["follow-up of an accept"].reply;
    ASSERT_NO_FATAL_FAILURE(hold(pc, "follow-up of an accept", "GET", "/friends", [&] {
      if (!accepted) accepted = send(pc, "friend_accept", {{"id", quin}});
    }));
    auto& asked_me = held_["user record"].reply;
    ASSERT_NO_FATAL_FAILURE(hold(pc, "user record", "GET", "/me", [&] {
      if (!asked_me) asked_me = send(pc, "me");
    }));

    // While the sign-out waits for the service, refreshes that begin get no token.
    auto logout = fake.hold("POST", "/auth/logout");
    auto signed_out = send(pc, "sign_out");
    ASSERT_TRUE(pc.app->drain_until([&] { return logout->arrived(); }));
    const auto asked = count("GET", "/friends") + count("GET", "/games");
    EXPECT_TRUE(pc.call("friends_refresh").ok);
    EXPECT_EQ(pc.call("games_refresh").code(), "signed_out");
    EXPECT_EQ(count("GET", "/friends") + count("GET", "/games"), asked) << "the leaving account's token went out";
    logout->release();
    ASSERT_TRUE(pc.app->drain_until([&] { return signed_out->count() > 0; }));
    EXPECT_EQ(pc.call("friends_list").code(), "loading");
    EXPECT_FALSE(pc.c->games_cache.copy()) << "the library of the account that left is gone";

    pc.sign_in(email_of("bob" + n), test::kPlayerPassword);
    ASSERT_TRUE(pc.app->drain_until([&] { return pc.events("friends").size() >= 2 && pc.events("games").size() >= 2; }));
    for (const auto& name : o.order) ASSERT_NO_FATAL_FAILURE(release(pc, name));

    // Every task ends, the released ones with them.
    pc.c->services_stop.raise();
    ASSERT_TRUE(pc.app->drain_until([&] {
      pc.c->presence_wake.signal();
      pc.c->friends_wake.signal();
      pc.c->library_wake.signal();
      return pc.c.use_count() == 1;
    }));

    {
      auto s = pc.session();
      ASSERT_TRUE(s && (*s)->me);
      EXPECT_EQ((*s)->me->username, "bob" + n) << "the session keeps the record of the account signed in";
    }
    EXPECT_EQ(asked_me->first().json, R"({"code":"signed_out","message":"Sign in to continue."})");
    const auto lists = pc.call("friends_list").value;
    EXPECT_EQ(ids(lists["friends"]), std::vector<std::string>{bea});
    EXPECT_TRUE(lists["incoming"].empty());
    EXPECT_TRUE(lists["outgoing"].empty());
    EXPECT_EQ(ids(pc.call("games_list").value), std::vector<std::string>{bob_game});
    EXPECT_EQ(pc.call("guard_pending").value, json::Value::array());
    EXPECT_EQ(pc.call("me").value["username"], "bob" + n);

    const auto events = pc.app->events();
    const auto out = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "signed_out"; });
    ASSERT_NE(out, events.end());
    std::size_t bobs = 0;
    for (auto e = out + 1; e != events.end(); ++e) {
      for (const std::string& mark : {ann_name, zoe_name, quin_name, ann_game, approval})
        EXPECT_EQ(e->payload.find(mark), std::string::npos) << e->name << " after the sign-out: " << e->payload;
      EXPECT_NE(e->name, "signed_out");
      if (e->name == "friends" || e->name == "games") ++bobs;
    }
    EXPECT_GE(bobs, 2u) << "Bob's own lists reached the page";
  }
}

}  // namespace
