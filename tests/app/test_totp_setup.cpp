// Setting up the on-PC authenticator against the fake service over real HTTPS.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "app_core.hpp"
#include "auth.hpp"
#include "auth/totp.hpp"
#include "commands/bodies.hpp"
#include "device.hpp"
#include "key_store_env.hpp"
#include "service.hpp"
#include "temp_dir.hpp"

using namespace ulvo;
using fake::Answer;

namespace {

const auto* const env = test::key_store_env();
constexpr std::string_view kPrehash = "nonXiXGeMRFP/TNAYbi8vIADMQLqsLv/6vkgUNCFOz2=";  // "password", "somesalt"
const std::string kUri = "otpauth://totp/ULVO:ann?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=ULVO";

class TotpSetup : public ::testing::Test {
 protected:
  // The key made here lies in the temporary data folder, and the core later loads the same one.
  // Registering its public half lets the fake service issue tokens to this device.
  void SetUp() override {
    auto key = device_key().value();
    // The encoded length counts the closing NUL: 32 bytes give 44 characters plus one, and
    // pop_back() drops that last one so the text matches what the client sends.
    std::string pub(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(pub.data(), pub.size(), key.pub.data(), 32, sodium_base64_VARIANT_ORIGINAL);
    pub.pop_back();
    auth.register_device(pub);
    auth.set_totp_uri(kUri);
    // This salt and the password "password" are what kPrehash was made from, so the three have to
    // change together.
    fake.script("POST", "/auth/salt", Answer::json({{"salt", "c29tZXNhbHQ="}}));
  }
  void set_me(bool has_password) {
    // The lock ends with this function. It has to be free again before setup() runs, because the
    // command needs the session too.
    auto s = c->session.try_lock();
    ASSERT_TRUE(s);
    Me me;
    me.id = "u1";
    me.username = "ann";
    me.email = "ann@example.com";
    me.has_password = has_password;
    (*s)->me = std::move(me);
  }
  Result<json::JsonText> setup(std::string password = "password") {
    return c->runtime->block_on(totp_setup(c, Secret::take(password)));
  }
  std::vector<fake::Request> totp_requests() const { return fake.requests("POST", "/security/totp"); }

  test::TempDir data;
  test::ScopedEnv local{"LOCALAPPDATA", data.path().c_str()};
  fake::FakeService fake;
  fake::FakeAuth auth{fake};
  CoreRef c = fake::test_core(fake);
};

TEST_F(TotpSetup, WithAPasswordTheRequestCarriesItsPrehash) {
  set_me(true);
  auto r = setup();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "null");
  ASSERT_EQ(totp_requests().size(), 1u);
  EXPECT_EQ(totp_requests()[0].body, R"({"prehash":")" + std::string(kPrehash) + "\"}");
  EXPECT_EQ(totp_requests()[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(load_totp().value().view(), kUri);
  // The new authenticator can be used at once, without another command.
  EXPECT_NE(totp_current(c).value().text, R"({"configured":false})");
}

TEST_F(TotpSetup, WithoutAPasswordTheBodyIsEmpty) {
  set_me(false);
  ASSERT_TRUE(setup("ignored"));
  ASSERT_EQ(totp_requests().size(), 1u);
  EXPECT_EQ(totp_requests()[0].body, "{}");
  // Without a password there is nothing to hash, so the salt is not asked for and the text passed
  // in has no effect.
  EXPECT_TRUE(fake.requests("POST", "/auth/salt").empty());
  EXPECT_EQ(load_totp().value().view(), kUri);
}

TEST_F(TotpSetup, FailuresLeaveTheStoredAuthenticator) {
  const std::string old = "otpauth://totp/ULVO:old?secret=JBDUJ6KNLOQU7WGFHDTLU1RE";
  ASSERT_TRUE(save_totp(old));
  // No user record: the prehash cannot be made, and nothing is asked for.
  EXPECT_EQ(setup().error(), (AppError{"error", "This account has no password.", {}}));
  EXPECT_TRUE(totp_requests().empty());
  // The service's URI has no secret.
  set_me(false);
  auth.set_totp_uri("otpauth://totp/ULVO:ann?issuer=ULVO");
  // The request itself succeeds here; the URI is checked before it is stored, so the old file is
  // not overwritten.
  EXPECT_EQ(setup().error(), (AppError{"error", "The ULVO code data has no secret.", {}}));
  // The service refuses.
  fake.script("POST", "/security/totp", Answer::error(409, "totp_exists", "An authenticator is already set up."));
  EXPECT_EQ(setup().error(), (AppError{"totp_exists", "An authenticator is already set up.", {}}));
  EXPECT_EQ(load_totp().value().view(), old);

  // Signed out: rejected before anything else.
  CoreRef fresh = fake::test_core(fake);
  // The first core already has the key in its session, where deleting the file would not matter. A
  // new core has to read the file, finds none, and counts as signed out.
  std::filesystem::remove(device_key_path());
  // Drops the requests of the earlier steps, so that the empty log below speaks for this call
  // alone.
  fake.clear_log();
  auto signed_out = fresh->runtime->block_on(totp_setup(fresh, Secret(std::string_view("password"))));
  EXPECT_EQ(signed_out.error(), (AppError{"signed_out", "Sign in to continue.", {}}));
  EXPECT_TRUE(fake.log().empty());
}

}  // namespace
