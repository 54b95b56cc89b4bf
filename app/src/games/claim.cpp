/*
 * Keeps claimed game ids in a set shared through Core: claim_game inserts an id, and release,
 * which the destructor and move assignment also run, erases it.
 */
#include "games/claim.hpp"

namespace ulvo {

GameClaim& GameClaim::operator=(GameClaim&& other) noexcept {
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
  core_->claims.with([&](auto& held) { held.erase(id_); });
  // Makes a later release do nothing, so it cannot erase the id after someone else has claimed it.
  core_.reset();
}

std::optional<GameClaim> claim_game(const CoreRef& c, const std::string& id) {
  const bool taken = c->claims.with([&](auto& held) { return held.insert(id).second; });
  if (!taken) return std::nullopt;
  return GameClaim(c, id);
}

}  // namespace ulvo
