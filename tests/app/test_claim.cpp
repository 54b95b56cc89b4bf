// One claim per game folder: its holder named to the refused, its turns counted, a start's flags
// reached by a pause or cancel, and a program start kept apart from an uninstall.
#include "games/claim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace ulvo {
namespace {

TEST(GameClaim, OneHolderPerGameUntilItIsDroppedAndTheRefusedAreToldWhichHolds) {
  auto c = Core::create({});
  auto first = claim_game(c, "alpha", ClaimHolder::Check);
  ASSERT_TRUE(first);
  auto refused = claim_game(c, "alpha", ClaimHolder::Download);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ClaimHolder::Check);
  EXPECT_TRUE(claim_game(c, "beta", ClaimHolder::Uninstall)) << "another game is free";  // and released at once

  GameClaim moved = std::move(*first);
  EXPECT_FALSE(first->held()) << "the moved-from claim releases nothing";
  // The claim lives on in `moved`, so the game must still be refused although `first` holds
  // nothing.
  EXPECT_FALSE(claim_game(c, "alpha", ClaimHolder::Download));
  { GameClaim gone = std::move(moved); }
  // The block above ended the last owner. This claim is a temporary and is given up within the
  // statement, so the map is empty right after.
  EXPECT_TRUE(claim_game(c, "alpha", ClaimHolder::Download));
  EXPECT_TRUE(c->claims.copy().empty());
}

TEST(GameClaim, EachTakingAndGivingUpIsATurn) {
  auto c = Core::create({});
  // A game that was never claimed still gets an entry, with 0; at() would throw without one.
  EXPECT_EQ(claim_turns(*c, {"alpha"}).at("alpha"), 0u);
  auto held = claim_game(c, "alpha", ClaimHolder::Check);
  const auto during = claim_turns(*c, {"alpha", "beta"});
  EXPECT_EQ(during.at("alpha"), 1u);
  EXPECT_EQ(during.at("beta"), 0u);
  EXPECT_FALSE(claim_game(c, "alpha", ClaimHolder::Download)) << "a refusal is no turn";
  EXPECT_EQ(claim_turns(*c, {"alpha"}).at("alpha"), 1u);
  // Giving up counts as well, so one claim moves the count by two, from 0 to 2.
  held->release();
  EXPECT_EQ(claim_turns(*c, {"alpha"}).at("alpha"), 2u);
}

TEST(GameClaim, APauseOrCancelReachesOnlyAStartsFlags) {
  auto c = Core::create({});
  DownloadJob job;
  // The claim is given the job's own flags, so what pass_to_start sets can be read through `job`.
  auto start = claim_game(c, "alpha", ClaimHolder::Download, job.stop, job.pause);
  pass_to_start(*c, "alpha", Intent::Pause);
  EXPECT_TRUE(job.pause->load());
  EXPECT_TRUE(job.stop->load());
  pass_to_start(*c, "alpha", Intent::Cancel);
  // Stop is set either way; the pause flag alone tells a pause from a cancel.
  EXPECT_FALSE(job.pause->load()) << "a cancel overrides the pause";
  EXPECT_TRUE(job.stop->load());

  // A check holds no flags; a game without a claim has none to reach.
  auto check = claim_game(c, "beta", ClaimHolder::Check);
  pass_to_start(*c, "beta", Intent::Cancel);
  pass_to_start(*c, "gamma", Intent::Pause);
  start->release();
  // Stop is still true from the earlier cancel. It is cleared so that a cancel wrongly reaching
  // the released claim would show.
  job.stop->store(false);
  pass_to_start(*c, "alpha", Intent::Cancel);
  EXPECT_FALSE(job.stop->load()) << "the start has let go";
}

TEST(GameClaim, AProgramStartAndAnUninstallExcludeEachOther) {
  auto c = Core::create({});
  {
    // Held until the block ends; the uninstall after the block succeeds only because this has been
    // given up.
    auto starting = start_play(c, "alpha");
    ASSERT_TRUE(starting);
    auto again = start_play(c, "alpha");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ClaimHolder::PlayStart);
    auto removal = claim_game(c, "alpha", ClaimHolder::Uninstall);
    ASSERT_FALSE(removal);
    EXPECT_EQ(removal.error(), ClaimHolder::PlayStart);
    EXPECT_TRUE(claim_game(c, "alpha", ClaimHolder::Check)) << "a check may run beside a starting game";
  }
  auto removal = claim_game(c, "alpha", ClaimHolder::Uninstall);
  ASSERT_TRUE(removal);
  // The same exclusion the other way round: now the uninstall holds the game and the start is told
  // so.
  auto starting = start_play(c, "alpha");
  ASSERT_FALSE(starting);
  EXPECT_EQ(starting.error(), ClaimHolder::Uninstall);
  removal->release();
  EXPECT_TRUE(c->claims.copy().empty());
}

TEST(GameClaim, RacingClaimantsGetOneWinner) {
  auto c = Core::create({});
  for (int round = 0; round < 50; ++round) {
    constexpr int kThreads = 16;
    std::atomic<int> winners{0};
    // Lets all 16 threads go at once; otherwise an early thread could be done before the last one
    // is created.
    std::barrier start(kThreads);
    // One slot per thread, so no lock is needed. The winner's claim must outlive its thread's
    // function, or its release would let a later thread win as well.
    std::vector<std::optional<GameClaim>> held(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto claim = claim_game(c, "game", ClaimHolder::Download);
        if (!claim) return;
        held[i] = std::move(*claim);
        ++winners;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1) << round;
    // Gives up the winner's claim, so the next round starts with a free game.
    held.clear();
    EXPECT_TRUE(c->claims.copy().empty());
  }
}

}  // namespace
}  // namespace ulvo
