/*
 * Grants and gives back the right to work on a game, booked by id in the Core's ClaimBook. Taking
 * a claim or a play start checks and records within one `with` call, and a refusal returns the
 * holder in the way. The returned object undoes its entry when destroyed; a moved-from one has a
 * null Core and undoes nothing.
 */
#include "games/claim.hpp"

#include <optional>

namespace ulvo {

GameClaim& GameClaim::operator=(GameClaim&& other) noexcept {
  // Self-assignment must not reach release(), which would give up the claim being kept.
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    id_ = std::move(other.id_);
  }
  return *this;
}

GameClaim::~GameClaim() { release(); }

void GameClaim::release() {
  // A moved-from claim has no Core and releases nothing.
  if (!core_) return;
  core_->claims.with([&](ClaimBook& book) {
    book.held.erase(id_);
    // The count outlives the erased entry: a first claim makes it 1, its release 2.
    ++book.turns[id_];
  });
  core_.reset();
}

std::expected<GameClaim, ClaimHolder> claim_game(const CoreRef& c, const std::string& id, ClaimHolder as,
                                                 JobFlag stop, JobFlag pause) {
  auto refused = c->claims.with([&](ClaimBook& book) -> std::optional<ClaimHolder> {
    if (auto it = book.held.find(id); it != book.held.end()) return it->second.holder;
    // Only an uninstall yields to a play start; other holders may claim meanwhile.
    if (as == ClaimHolder::Uninstall && book.play_starts.contains(id)) return ClaimHolder::PlayStart;
    book.held.emplace(id, ClaimBook::Held{as, std::move(stop), std::move(pause)});
    ++book.turns[id];
    return std::nullopt;
  });
  if (refused) return std::unexpected(*refused);
  return GameClaim(c, id);
}

void pass_to_start(Core& c, const std::string& id, Intent intent) {
  c.claims.with([&](ClaimBook& book) {
    auto it = book.held.find(id);
    if (it == book.held.end() || !it->second.stop) return;
    // The same exchanges and order as on a job's entry: a cancel overrides a pause not yet taken.
    if (intent == Intent::Pause) {
      it->second.pause->exchange(true);
    } else {
      it->second.pause->exchange(false);
    }
    // Set last, so that a thread seeing the stop finds the pause choice already made.
    it->second.stop->exchange(true);
  });
}

std::map<std::string, std::uint64_t> claim_turns(const Core& c, const std::vector<std::string>& ids) {
  return c.claims.with([&](const ClaimBook& book) {
    std::map<std::string, std::uint64_t> out;
    for (const auto& id : ids) {
      auto it = book.turns.find(id);
      out[id] = it == book.turns.end() ? 0 : it->second;
    }
    return out;
  });
}

PlayStart::~PlayStart() {
  if (core_) core_->claims.with([&](ClaimBook& book) { book.play_starts.erase(id_); });
}

std::expected<PlayStart, ClaimHolder> start_play(const CoreRef& c, const std::string& id) {
  auto refused = c->claims.with([&](ClaimBook& book) -> std::optional<ClaimHolder> {
    // Claims of other kinds do not block a start.
    if (auto it = book.held.find(id); it != book.held.end() && it->second.holder == ClaimHolder::Uninstall)
      return ClaimHolder::Uninstall;
    if (!book.play_starts.insert(id).second) return ClaimHolder::PlayStart;
    return std::nullopt;
  });
  if (refused) return std::unexpected(*refused);
  return PlayStart(c, id);
}

}  // namespace ulvo
