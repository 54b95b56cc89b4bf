// Access tokens against the fake service over real HTTPS: the device key signs its challenge.
#include "auth/token.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_core.hpp"
#include "auth.hpp"
#include "device.hpp"
#include "key_store_env.hpp"
#include "service.hpp"
#include "temp_dir.hpp"

using namespace ulvo;
using fake::Answer;
namespace fs = std::filesystem;

namespace {

const auto* const env = test::key_store_env();

std::string b64(std::span<const std::uint8_t> b) {
  std::string out(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

rt::Task<Result<Secret>> fetch_locked(CoreRef c) {
  auto session = co_await c->session.lock();
  co_return co_await fetch_device_token(c, *session);
}

class Token : public ::testing::Test {
 protected:
  void SetUp() override {
    key = device_key().value();
    auth.register_device(b64(key.pub));
  }
  std::string token() {
    auto t = c->runtime->block_on(access_token(c));
    return t ? std::string(t->view()) : "error: " + t.error().code + ": " + t.error().message;
  }
  Result<Secret> fetch() { return c->runtime->block_on(fetch_locked(c)); }
  std::size_t challenges() const { return fake.requests("POST", "/auth/challenge").size(); }
  std::size_t token_requests() const { return fake.requests("POST", "/auth/token").size(); }

  test::TempDir data;
  test::ScopedEnv local{"LOCALAPPDATA", data.path().c_str()};
  fake::FakeService fake;
  fake::FakeAuth auth{fake};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CoreRef c = fake::test_core(fake, CoreParts{.clock = clock});
  DeviceKey key;
};

TEST_F(Token, ReusedWhileMoreThanSixtySecondsRemain) {
  EXPECT_EQ(token(), "tok-1");
  EXPECT_EQ(challenges(), 1u);
  clock->advance(std::chrono::seconds(3600 - 61));
  EXPECT_EQ(token(), "tok-1");
  EXPECT_EQ(challenges(), 1u);
  clock->advance(std::chrono::seconds(1));  // exactly 60 s left: not reused
  EXPECT_EQ(token(), "tok-2");
  EXPECT_EQ(challenges(), 2u);
  EXPECT_EQ(token_requests(), 2u);

  // A lifetime of 60 s or less is never reused.
  auth.set_expires_in(60);
  clock->advance(std::chrono::seconds(3600));
  EXPECT_EQ(token(), "tok-3");
  EXPECT_EQ(token(), "tok-4");
}

TEST_F(Token, ConcurrentCallersFromPlainThreadsShareOneFetch) {
  auth.set_challenge_delay(std::chrono::milliseconds(200));
  std::vector<std::string> got(10);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([this, &g] {
      auto t = access_token_blocking(c);
      g = t ? std::string(t->view()) : t.error().message;
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "tok-1");
  EXPECT_EQ(challenges(), 1u);
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(Token, TokenRequestRepeatsTheNonceTextAndSignsItsBytes) {
  ASSERT_EQ(token(), "tok-1");
  const auto challenge = fake.requests("POST", "/auth/challenge").at(0);
  EXPECT_EQ(challenge.body, R"({"pub":")" + b64(key.pub) + "\"}");
  EXPECT_FALSE(challenge.header("authorization"));
  const auto sent = fake.requests("POST", "/auth/token").at(0).json();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent["nonce"], auth.nonces().at(0));
  EXPECT_EQ(sent["pub"], b64(key.pub));
  EXPECT_EQ(sent["sig"].get<std::string>().size(), 88u);
  // The fake issued tok-1 only because the signature over the decoded nonce matched the key.
}

TEST_F(Token, BadNonceSendsNoTokenRequestAndKeepsTheToken) {
  ASSERT_EQ(token(), "tok-1");
  for (const char* bad : {"QUI", "QUJ=", "QU!=", "QUJD\n"}) {
    fake.script("POST", "/auth/challenge", Answer::json({{"nonce", bad}}));
    auto r = fetch();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), (AppError{"error", "The server sent a bad challenge.", {}})) << bad;
  }
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(token(), "tok-1");
}

TEST_F(Token, FailuresOfTheExchange) {
  ASSERT_EQ(token(), "tok-1");
  // A failed challenge leaves the token as it was.
  fake.script("POST", "/auth/challenge", Answer::error(503, "busy", "Busy, try later."));
  EXPECT_EQ(fetch().error(), (AppError{"busy", "Busy, try later.", {}}));
  EXPECT_EQ(token(), "tok-1");
  // A failed token request drops it, so the next call fetches anew though tok-1 had time left.
  fake.script("POST", "/auth/token", Answer::error(500, "oops", "Server trouble."));
  EXPECT_EQ(fetch().error(), (AppError{"oops", "Server trouble.", {}}));
  EXPECT_EQ(token(), "tok-2");
  EXPECT_EQ(challenges(), 4u);
  // An undecodable answer counts as a failed token request too.
  fake.script("POST", "/auth/token", Answer::json({{"access", "x"}}));
  EXPECT_EQ(fetch().error().code, "bad_response");
  EXPECT_EQ(token(), "tok-3");
}

TEST_F(Token, TheDeviceKeyFile) {
  // Once loaded, the key stays in the session: deleting device.bin does not stop the tokens.
  ASSERT_EQ(token(), "tok-1");
  fs::remove(device_key_path());
  clock->advance(std::chrono::hours(2));
  EXPECT_EQ(token(), "tok-2");

  // Without a key in the session the file decides, and a restore never replaces it.
  CoreRef fresh = fake::test_core(fake, CoreParts{.clock = clock});
  fake.clear_log();
  auto signed_out = fresh->runtime->block_on(access_token(fresh));
  EXPECT_EQ(signed_out.error(), (AppError{"signed_out", "Sign in to continue.", {}}));
  std::ofstream(device_key_path(), std::ios::binary) << std::string(72, 'x');
  auto damaged = fresh->runtime->block_on(access_token(fresh));
  EXPECT_EQ(damaged.error().code, "dpapi");
  EXPECT_EQ(test::read_file(device_key_path()), std::string(72, 'x'));
  EXPECT_TRUE(fake.log().empty());
}

TEST_F(Token, UnknownDeviceGetsTheServersAnswer) {
  CoreRef other = fake::test_core(fake, CoreParts{.clock = clock});
  {
    auto s = other->session.try_lock();
    ASSERT_TRUE(s);
    Secret seed(32);
    randombytes_buf(seed.data(), seed.size());
    (*s)->key = device_key_from_seed(std::move(seed));
  }
  auto r = other->runtime->block_on(access_token(other));
  EXPECT_EQ(r.error(), (AppError{"unknown_device", "This device is not known.", {}}));
  EXPECT_EQ(token_requests(), 0u);
}

}  // namespace
