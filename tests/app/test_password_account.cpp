// The prehash of the signed-in account's password, with the salt and bot check of the fake
// service over real HTTPS.
#include "auth/password.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app_core.hpp"
#include "service.hpp"

using namespace ulvo;
using fake::Answer;

namespace {

// Argon2id of "password" with the salt "somesalt", as text.
constexpr std::string_view kPrehash = "noeJyLQoNCIK/AAIWsc6zDCGUSFplKu/3dabJZIDLv0=";
const Answer kSomeSalt = Answer::json({{"salt", "c29tZXNhbHQ="}});

class AccountPrehash : public ::testing::Test {
 protected:
  void set_me(std::optional<std::string> email) {
    auto s = c->session.try_lock();
    ASSERT_TRUE(s);
    Me me;
    me.id = "u1";
    me.username = "ann";
    me.email = std::move(email);
    me.has_password = true;
    (*s)->me = std::move(me);
  }
  Result<Secret> prehash(std::string_view password = "password") {
    return c->runtime->block_on(account_prehash(c, Secret(password)));
  }
  std::size_t sent(const char* path) const { return fake.requests("POST", path).size(); }

  fake::FakeService fake;
  CoreRef c = fake::test_core(fake);
};

TEST_F(AccountPrehash, NoAddressNoRequest) {
  const AppError none{"error", "This account has no password.", {}};
  EXPECT_EQ(prehash().error(), none);  // nobody signed in
  set_me(std::nullopt);
  EXPECT_EQ(prehash().error(), none);
  EXPECT_TRUE(fake.log().empty());
}

TEST_F(AccountPrehash, HashesWithTheAccountsSalt) {
  set_me("Ann@Example.com");
  fake.script("POST", "/auth/salt", kSomeSalt);
  auto r = prehash();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->view(), kPrehash);
  // The address goes as the record holds it, with a proof of the "salt" check.
  const auto body = fake.requests("POST", "/auth/salt").at(0).json();
  EXPECT_EQ(body["email"], "Ann@Example.com");
  EXPECT_EQ(fake.requests("POST", "/pow").at(0).json()["purpose"], "salt");
}

TEST_F(AccountPrehash, OneResendAfterPowInvalid) {
  set_me("ann@example.com");
  fake.script("POST", "/auth/salt", fake::FakeService::pow_invalid());
  fake.script("POST", "/auth/salt", kSomeSalt);
  EXPECT_EQ(prehash().value().view(), kPrehash);
  EXPECT_EQ(sent("/pow"), 2u);
  EXPECT_EQ(sent("/auth/salt"), 2u);

  fake.clear_log();
  fake.script("POST", "/auth/salt", fake::FakeService::pow_invalid(), 2);
  EXPECT_EQ(prehash().error().code, "pow_invalid");
  EXPECT_EQ(sent("/pow"), 2u);
  EXPECT_EQ(sent("/auth/salt"), 2u);
}

TEST_F(AccountPrehash, SaltsThatDoNotServe) {
  set_me("ann@example.com");
  fake.script("POST", "/auth/salt", Answer::json({{"salt", "c29tZXNhbHQ"}}));  // padding missing
  EXPECT_EQ(prehash().error(), (AppError{"error", "The server sent a bad salt.", {}}));
  fake.script("POST", "/auth/salt", Answer::json({{"salt", "c29tZXNhbA=="}}));  // seven bytes
  EXPECT_EQ(prehash().error(), (AppError{"error", "Password setup failed.", {}}));
}

}  // namespace
