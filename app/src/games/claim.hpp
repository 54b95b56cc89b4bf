// One claim per game folder: whatever changes a game's files (an install, update or repair job,
// a verify job, an uninstall) holds the game's claim from its first check to its last write, so
// that two of them never work in one folder. The content store's own folder lock stands behind
// it for writers that do not come through here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "state.hpp"

namespace ulvo {

class GameClaim {
 public:
  GameClaim(GameClaim&& other) noexcept = default;
  GameClaim& operator=(GameClaim&& other) noexcept;
  GameClaim(const GameClaim&) = delete;
  GameClaim& operator=(const GameClaim&) = delete;
  ~GameClaim();

  const std::string& id() const { return id_; }
  // Gives the claim up before the holder ends, once its work in the folder is over.
  void release();

 private:
  friend std::optional<GameClaim> claim_game(const CoreRef& c, const std::string& id);
  GameClaim(CoreRef c, std::string id) : core_(std::move(c)), id_(std::move(id)) {}

  CoreRef core_;
  std::string id_;
};

// The game's claim, or none while someone else holds it. Released when the claim is dropped, on
// whichever thread that happens. A claim holds its Core: keep it on the stack or in a job's own
// thread, never inside Core, or the two would keep each other alive.
std::optional<GameClaim> claim_game(const CoreRef& c, const std::string& id);

}  // namespace ulvo
