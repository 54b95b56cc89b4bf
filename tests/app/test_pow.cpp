// The bot check: the solver against an independent SHA-256, and the whole check against the fake
// service, which verifies every proof itself.
#include "pow.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/calls.hpp"
#include "app_core.hpp"
#include "service.hpp"

using namespace ulvo;
using fake::Answer;

namespace {

// Leading zero bits of SHA-256(challenge || nonce as 8 bytes, least significant first), by EVP.
unsigned reference_bits(const std::string& challenge, std::uint64_t nonce) {
  std::string msg = challenge;
  // The shift picks one byte per turn and the cast drops the higher ones, so nonce 256 appends 00
  // 01 and then six zero bytes, whatever the byte order of the machine.
  for (int i = 0; i < 8; ++i) msg.push_back(static_cast<char>(nonce >> (8 * i)));
  unsigned char d[32];
  unsigned len = 0;
  EVP_Digest(msg.data(), msg.size(), d, &len, EVP_sha256(), nullptr);
  unsigned bits = 0;
  // Zero bytes add 8 bits each; the first other byte adds its own leading zeros and ends the
  // count. A digest starting 00 1F gives 8 + 3 = 11, and one of zeros throughout would give 256.
  for (unsigned char b : d) {
    if (b == 0) {
      bits += 8;
      continue;
    }
    // Ends because b is not zero here, so a set bit reaches the top within seven shifts.
    while (!(b & 0x80)) {
      ++bits;
      b = static_cast<unsigned char>(b << 1);
    }
    break;
  }
  return bits;
}

// Stands in for the desktop shell: keeps emitted events in the order they arrive, from whichever
// thread, so that tests can compare the whole sequence.
class RecordingApp : public platform::AppHandle {
 public:
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard l(m_);
    events_.emplace_back(std::string(name), std::move(payload));
  }
  // Runs the function at once on the calling thread, so its effects are there when post returns
  // and no event loop is needed.
  void post(std::move_only_function<void()> fn) override { fn(); }
  void exit(int) override {}
  platform::Window* main_window() override { return nullptr; }
  // Returns a copy made under the lock, so the caller can walk it while other threads still emit.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard l(m_);
    return events_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
};

using Events = std::vector<std::pair<std::string, std::string>>;
const Events kOneCheck = {{"checking", "true"}, {"checking", "false"}};

// SHA-256 padding needs at least 9 bytes and the nonce takes 8. Length 47 therefore fills one
// block exactly (47 + 8 + 9 = 64) and 48 spills into a second; 111 and 112 do the same at 128. At
// 57 to 63 the nonce itself straddles two blocks.
TEST(PowSolver, EveryTryHashesLikeSha256OfChallengeAndNonce) {
  // Lengths around the one-block and two-block tails.
  for (std::size_t len : {0, 1, 47, 48, 55, 56, 57, 63, 64, 65, 111, 112, 120, 200}) {
    std::string challenge;
    for (std::size_t i = 0; i < len; ++i) challenge.push_back(static_cast<char>('a' + i % 26));
    // The processor's SHA instructions where it has them, and the portable path.
    for (bool cpu_sha : {true, false}) {
      const PowPrefix prefix(challenge, cpu_sha);
      for (std::uint64_t nonce : {0ull, 1ull, 255ull, 256ull, 1234567ull, 0x0102030405060708ull, ~0ull}) {
        // Consecutive nonces cover carries between bytes, as from 255 to 256. From ~0 the unsigned
        // sum wraps to 0, the same way on both sides.
        for (std::uint64_t k = 0; k < 8; ++k)
          ASSERT_EQ(prefix.zero_bits(nonce + k), reference_bits(challenge, nonce + k)) << "len " << len << " " << cpu_sha;
      }
    }
  }
}

TEST(PowSolver, FindsAValidNonceOnAnyNumberOfThreads) {
  const std::string challenge = "ch\xC3\xA9-solver";
  EXPECT_EQ(pow_solve(challenge, 0, 4), 0u);  // worker 0's first try
  // One worker scans in order: the first valid nonce overall, whichever block the nonce lands in.
  for (std::size_t len : {0, 13, 47, 56, 60, 64, 100}) {
    const std::string ch(len, 'q');
    // The expected nonce comes from the reference hash alone; at 10 bits that takes about 1024
    // tries on average.
    std::uint64_t first = 0;
    while (reference_bits(ch, first) < 10) ++first;
    EXPECT_EQ(pow_solve(ch, 10, 1), first) << "len " << len;
  }
  // With several workers the winner depends on timing, so the test asks for a valid nonce and not
  // for a particular one. A thread count of 0 must still give an answer.
  for (unsigned threads : {0u, 3u, 16u}) {
    auto nonce = pow_solve(challenge, 14, threads);
    ASSERT_TRUE(nonce) << threads;
    EXPECT_GE(reference_bits(challenge, *nonce), 14u) << threads;
  }
}

// Member order matters: the core is built from the fake service and the app, so it is declared
// last and destroyed first.
class BotCheckTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Task<T> t) {
    return c->runtime->block_on(std::move(t));
  }
  fake::FakeService fake;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  CoreRef c = fake::test_core(fake, CoreParts{.app = app});
};

TEST_F(BotCheckTest, ProofIsAcceptedByTheServiceOnce) {
  fake.set_pow_difficulty(12);
  // The count is compared with its value before the check, since running_checks() takes no core
  // and so isn't tied to this fixture's.
  const auto before = running_checks();
  auto proof = run(bot_check(c, "salt"));
  ASSERT_TRUE(proof) << proof.error().message;
  EXPECT_EQ(app->events(), kOneCheck);
  EXPECT_EQ(running_checks(), before);

  ASSERT_TRUE((*proof)["nonce"].is_string());
  const std::string nonce = (*proof)["nonce"];
  // Converting there and back drops leading zeros, signs and spaces, so "007" would come back as
  // "7" and fail.
  EXPECT_EQ(nonce, std::to_string(std::stoull(nonce)));  // plain decimal
  const auto issued = fake.requests("POST", "/pow");
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].body, R"({"purpose":"salt"})");
  EXPECT_FALSE(issued[0].header("authorization"));
  // The challenge holds a two-byte UTF-8 character, which has to come through the JSON unchanged,
  // or the hash would cover other bytes than the service's.
  EXPECT_NE((*proof)["challenge"].get<std::string>().find("\xC3\xA9"), std::string::npos);

  auto salt = run(api_auth_salt(c, "ann@example.test", *proof));
  ASSERT_TRUE(salt) << salt.error().error.message;
  EXPECT_FALSE(salt->salt.empty());
  const auto sent = fake.requests("POST", "/auth/salt");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["pow"], *proof);
  EXPECT_FALSE(sent[0].header("authorization"));

  // The service takes each challenge once: the same proof again is refused.
  auto again = run(api_auth_salt(c, "ann@example.test", *proof));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error.code, "pow_invalid");
}

TEST_F(BotCheckTest, BadChallengesFailBeforeAnySolving) {
  struct Case {
    const char* name;
    json::Value answer;
    const char* code;
  };
  // 4294967296 is 2^32: cut to 32 bits it would become 0 and any nonce would pass, so it has to be
  // refused as malformed. 31 is well formed and gets a code of its own.
  const std::vector<Case> cases = {
      {"without expires", {{"challenge", "c"}, {"difficulty", 1}}, "bad_response"},
      {"negative difficulty", {{"challenge", "c"}, {"difficulty", -1}, {"expires", 1}}, "bad_response"},
      {"fractional difficulty", {{"challenge", "c"}, {"difficulty", 1.5}, {"expires", 1}}, "bad_response"},
      {"difficulty over 32 bits", {{"challenge", "c"}, {"difficulty", 4294967296ull}, {"expires", 1}}, "bad_response"},
      {"difficulty 31", {{"challenge", "c"}, {"difficulty", 31}, {"expires", 1}}, "pow_too_hard"},
  };
  const auto before = running_checks();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake.script("POST", "/pow", Answer::json(tc.answer));
    auto r = run(bot_check(c, "login"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, tc.code);
  }
  EXPECT_EQ(run(bot_check(c, "login")).has_value(), true);  // the route's own challenge still works
  EXPECT_EQ(app->events(), kOneCheck);                    // only from that last check
  EXPECT_EQ(running_checks(), before);

  fake.script("POST", "/pow", Answer::json({{"challenge", "c"}, {"difficulty", 31}, {"expires", 1}}));
  auto hard = run(bot_check(c, "login"));
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error(), app_error("pow_too_hard",
                                    "The bot check the server asked for is too heavy, so ULVO stopped. Try again later."));

  // Difficulty 0 accepts the first nonce tried, 0. The proof carries the challenge and the nonce
  // alone; "expires" and unknown fields are not sent back.
  fake.script("POST", "/pow", Answer::json({{"challenge", "c"}, {"difficulty", 0}, {"expires", 1}, {"extra", {1, 2}}}));
  auto easy = run(bot_check(c, "login"));
  ASSERT_TRUE(easy);
  EXPECT_EQ(*easy, (json::Value{{"challenge", "c"}, {"nonce", "0"}}));

  // An error from the service keeps its own code instead of turning into "bad_response".
  fake.script("POST", "/pow", Answer::error(429, "slow_down", "Wait a little."));
  auto limited = run(bot_check(c, "login"));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, "slow_down");
  EXPECT_EQ(running_checks(), before);
}

// Events mark the change between no check and some check. The check inside starts and ends while
// the outer one is still running, so it emits nothing; the false comes when the outer one ends.
TEST_F(BotCheckTest, OverlappingChecksSendOneTrueAndOneFalse) {
  fake.set_pow_difficulty(6);
  set_checking(*c, true);  // a check already running
  ASSERT_TRUE(run(bot_check(c, "friend")));
  EXPECT_EQ(app->events(), (Events{{"checking", "true"}}));
  set_checking(*c, false);
  EXPECT_EQ(app->events(), kOneCheck);
}

TEST_F(BotCheckTest, CheckingEventsNeverArriveOutOfOrder) {
  // Many checks starting and ending at once: the page must see true and false strictly in turn.
  std::vector<std::thread> threads;
  // How many events arrive varies from run to run, because overlapping checks share one pair; at
  // most it is 8 * 2000 pairs. The test therefore looks at their order and not at their number.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < 2000; ++i) {
        set_checking(*c, true);
        set_checking(*c, false);
      }
    });
  for (auto& t : threads) t.join();
  const auto events = app->events();
  // Also guards the back() call below, which needs a non-empty list.
  ASSERT_FALSE(events.empty());
  // Even positions must hold true and odd ones false. Two threads that changed the count in one
  // order and emitted in the other would show up here as a repeated value.
  for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].second, i % 2 == 0 ? "true" : "false") << i;
  EXPECT_EQ(events.back().second, "false");
  EXPECT_EQ(running_checks(), 0u);
}

}  // namespace
