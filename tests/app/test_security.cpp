// A new password and new recovery codes, against the fake service over HTTPS.
#include <gtest/gtest.h>

#include <regex>

#include "accounts.hpp"
#include "signin_pc.hpp"

namespace ulvo {
namespace {

using test::Pc;

constexpr const char* kEmail = "ann.lee@example.com";
constexpr const char* kUsername = "ann_lee_4711";
constexpr const char* kOld = "the old long password";
constexpr const char* kNew = "a brand new long password";

const json::Value kNull = nullptr;

// Each test starts with one account on the fake service and with pc signed in to it. Members are
// built in the order they are declared: accounts and pc take fake, so it has to stand above them,
// and pc is destroyed before it.
class Security : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::AccountSpec setup;
    setup.email = kEmail;
    setup.username = kUsername;
    setup.password = kOld;
    accounts.add(std::move(setup));
    pc.sign_in(kEmail, kOld);
    // The requests of the sign-in itself are dropped from the log, so the counts start at zero for
    // the test body.
    fake.clear_log();
  }
  test::Answer change(const std::string& old_password, const std::string& new_password) {
    return pc.call("security_change_password", {{"oldPassword", old_password}, {"newPassword", new_password}});
  }
  // Whether a fresh PC signs in with this password.
  bool signs_in_with(const std::string& password) {
    Pc other(fake);
    auto a = other.call("auth_sign_in", {{"email", kEmail}, {"password", password}});
    // A second client has just used the same service; enter() puts pc back in use before the test
    // goes on.
    pc.enter();
    return a.ok;
  }
  std::size_t sent(std::string_view method, std::string_view path) const { return fake.requests(method, path).size(); }
  // What these commands may ask of the service (the signed-in PC's background loops go on).
  std::size_t security_requests() const {
    return sent("POST", "/pow") + sent("POST", "/auth/salt") + sent("POST", "/security/password") +
           sent("POST", "/security/recovery");
  }

  test::DataFolderGuard folder;
  fake::FakeService fake;
  fake::Accounts accounts{fake};
  Pc pc{fake};
};

TEST_F(Security, ChangesThePassword) {
  auto a = change(kOld, kNew);
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value, kNull);
  EXPECT_TRUE(signs_in_with(kNew));
  EXPECT_FALSE(signs_in_with(kOld));

  // The same new password again: a fresh salt, so another prehash.
  ASSERT_TRUE(change(kNew, kNew).ok);
  const auto bodies = fake.requests("POST", "/security/password");
  ASSERT_EQ(bodies.size(), 2u);
  // Base64 of 32 bytes is 43 characters and one "=", and of 16 bytes 22 characters and two. The
  // pattern has to match the whole body, so an extra member, such as a password in clear text,
  // would fail as well.
  const std::regex shape(R"(\{"old_prehash":"[A-Za-z0-9+/]{43}=","prehash":"[A-Za-z0-9+/]{43}=","salt":"[A-Za-z0-9+/]{22}=="\})");
  for (const auto& r : bodies) EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;
  EXPECT_NE(bodies[0].json()["salt"], bodies[1].json()["salt"]);
  EXPECT_NE(bodies[0].json()["prehash"], bodies[1].json()["prehash"]);
  // The second change has kNew as its old password. Hashed with the salt that the first change
  // stored, it must give the same prehash again, so a client that used another salt for the proof
  // would fail here.
  EXPECT_EQ(bodies[1].json()["old_prehash"], bodies[0].json()["prehash"]);
  EXPECT_TRUE(pc.c->signed_in.load());
}

TEST_F(Security, ANewPasswordThatBreaksTheRulesSendsNothing) {
  const std::string too_easy = "That password is too easy to guess. Pick a longer, less common one.";
  struct Case {
    std::string password;
    std::string message;
  };
  // The first entry has nine characters, one short of the limit. The others are long enough: two
  // are the username and the email in another letter case, and the last is ten characters but a
  // single letter once case is ignored.
  const Case cases[] = {
      {"nine char", "Use at least 10 characters for the password."},
      {"ANN_LEE_4711", too_easy},
      {"Ann.Lee@Example.com", too_easy},
      {"aaaaaAAAAA", too_easy},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(change(kOld, c.password).value, json::Value({{"code", "weak_password"}, {"message", c.message}}))
        << c.password;
  }
  // The rules are tested before the first request: not even a salt or a proof of work was asked
  // for.
  EXPECT_EQ(security_requests(), 0u);
}

TEST_F(Security, AWrongOldPasswordChangesNothing) {
  EXPECT_EQ(change("not the old password", kNew).value,
            json::Value({{"code", "bad_password"}, {"message", "Wrong password."}}));
  // The refusal comes from the service here, so the request does go out, and only once.
  EXPECT_EQ(sent("POST", "/security/password"), 1u);
  EXPECT_TRUE(signs_in_with(kOld));
}

TEST_F(Security, ChangingNeedsTheSignedInUser) {
  Pc signed_out(fake);
  EXPECT_EQ(signed_out.call("security_change_password", {{"oldPassword", kOld}, {"newPassword", kNew}}).value,
            json::Value({{"code", "error"}, {"message", "Sign in first."}}));
  EXPECT_EQ(security_requests(), 0u);

  // The token is asked for only after both prehashes.
  pc.enter();
  {
    // Key, token and expiry are taken out of the session in memory, and s ends with the block,
    // before the command runs.
    auto s = pc.session();
    ASSERT_TRUE(s);
    (*s)->key.reset();
    (*s)->token.reset();
    (*s)->token_expiry.reset();
  }
  std::filesystem::remove(pc.file("device.bin"));
  EXPECT_EQ(change(kOld, kNew).code(), "signed_out");
  // One salt request shows that the command got as far as the prehashes before the missing token
  // stopped it.
  EXPECT_EQ(sent("POST", "/auth/salt"), 1u);
  EXPECT_EQ(sent("POST", "/security/password"), 0u);
}

TEST_F(Security, NewRecoveryCodes) {
  auto a = pc.call("security_new_recovery", {{"password", kOld}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value, json::Value(accounts.recovery_codes(kEmail)));
  EXPECT_EQ(a.value.size(), 8u);
  ASSERT_EQ(sent("POST", "/security/recovery"), 1u);
  EXPECT_TRUE(fake.requests("POST", "/security/recovery")[0].json().contains("prehash"));

  EXPECT_EQ(pc.call("security_new_recovery", {{"password", "wrong password here"}}).code(), "bad_password");

  // An empty list from the service is passed on as it is, not turned into an error.
  fake.script("POST", "/security/recovery", fake::Answer::json({{"codes", json::Value::array()}}));
  EXPECT_EQ(pc.call("security_new_recovery", {{"password", kOld}}).text, "[]");
}

TEST_F(Security, AnAccountWithoutAPasswordProvesNothing) {
  accounts.remove_password(kEmail);
  ASSERT_EQ(pc.call("me").value["has_password"], false);
  fake.clear_log();
  auto a = pc.call("security_new_recovery", {{"password", "anything"}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value.size(), 8u);
  ASSERT_EQ(sent("POST", "/security/recovery"), 1u);
  // With no password to prove, the given text is ignored: the body carries no prehash, and no salt
  // is fetched for one.
  EXPECT_EQ(fake.requests("POST", "/security/recovery")[0].json(), json::Value::object());
  EXPECT_EQ(sent("POST", "/auth/salt"), 0u);
}

TEST_F(Security, NewCodesNeedATokenFirst) {
  Pc signed_out(fake);
  // The order differs from a password change: the token comes first here, so the command ends
  // before it asks for a salt.
  EXPECT_EQ(signed_out.call("security_new_recovery", {{"password", kOld}}).code(), "signed_out");
  EXPECT_EQ(security_requests(), 0u);
}

}  // namespace
}  // namespace ulvo
