// Players for the friends and community tests: accounts on the fake service with its community
// side and its library, and PCs signed in to them whose background loops have made their first cycle and then
// wait (the approvals loop, which no signal can wake, keeps a short period so that a PC can end).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "accounts.hpp"
#include "community.hpp"
#include "library.hpp"
#include "signin_pc.hpp"

namespace ulvo::test {

inline constexpr const char* kPlayerPassword = "a long enough secret";

inline Timings waiting_timings() {
  using namespace std::chrono_literals;
  Timings t = quick_timings();
  t.presence_period = 1h;
  t.friends_period = 1h;
  t.library_period = 1h;
  t.guard_period = 50ms;
  return t;
}

class Players : public ::testing::Test {
 protected:
  // An account with that user name; its e-mail address is the name at x.io.
  std::string add_player(const std::string& name, const std::string& role = "user") {
    fake::AccountSpec setup;
    setup.email = email_of(name);
    setup.username = name;
    setup.password = kPlayerPassword;
    setup.role = role;
    return accounts.add(std::move(setup));
  }
  static std::string email_of(const std::string& name) { return name + "@x.io"; }

  // A PC signed in as `name`, after the first refreshes of its friends and library loops have
  // reached the page.
  std::unique_ptr<Pc> sign_in(const std::string& name, Timings timings = waiting_timings()) {
    auto pc = std::make_unique<Pc>(fake, timings);
    pc->sign_in(email_of(name), kPlayerPassword);
    EXPECT_TRUE(pc->app->drain_until([&] {
      return (!pc->events("friends").empty() || !pc->events("friends_error").empty()) && !pc->events("games").empty();
    })) << "the friends and library loops made no first refresh";
    return pc;
  }

  std::size_t count(const char* method, const std::string& path) const { return fake.requests(method, path).size(); }

  DataFolderGuard folder;
  fake::FakeService fake;
  fake::Accounts accounts{fake};
  fake::Community community{fake, accounts};
  fake::FakeLibrary library{fake, &accounts.auth(), [this](const fake::Request& r) { return accounts.account_of(r); }};
};

}  // namespace ulvo::test
