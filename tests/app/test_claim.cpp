// One claim per game folder.
#include "games/claim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace ulvo {
namespace {

TEST(GameClaim, OneHolderPerGameUntilItIsDropped) {
  auto c = Core::create({});
  auto first = claim_game(c, "alpha");
  ASSERT_TRUE(first);
  EXPECT_FALSE(claim_game(c, "alpha"));
  EXPECT_TRUE(claim_game(c, "beta")) << "another game is free";  // and released at once

  // `first` still holds a value after this, but an emptied one. Resetting it must not free
  // "alpha", which now belongs to `moved`.
  GameClaim moved = std::move(*first);
  first.reset();  // the moved-from claim releases nothing
  EXPECT_FALSE(claim_game(c, "alpha"));
  { GameClaim gone = std::move(moved); }
  EXPECT_TRUE(claim_game(c, "alpha"));
  EXPECT_TRUE(c->claims.copy().empty());
}

TEST(GameClaim, RacingClaimantsGetOneWinner) {
  auto c = Core::create({});
  for (int round = 0; round < 50; ++round) {
    constexpr int kThreads = 16;
    std::atomic<int> winners{0};
    std::barrier start(kThreads);
    // Each thread writes only its own slot, so the vector needs no lock. The slots also keep the
    // winning claim alive until all threads are joined; a claim dropped earlier would let a second
    // thread win the same round.
    std::vector<std::optional<GameClaim>> held(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        held[i] = claim_game(c, "game");
        if (held[i]) ++winners;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1) << round;
    // Gives the winner's claim back, so the next round starts with the game free.
    held.clear();
    EXPECT_TRUE(c->claims.copy().empty());
  }
}

}  // namespace
}  // namespace ulvo
