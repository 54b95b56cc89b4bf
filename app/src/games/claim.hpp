// One claim per game folder: whatever changes a game's files (an install, update or repair job,
// a verify job, an uninstall) holds the game's claim from its first check to its last write, so
// that two of them never work in one folder. The content store's own folder lock stands behind
// it for writers that do not come through here. A game's program being started is noted beside
// the claims: an uninstall must not delete the files of a game that is starting.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
  bool held() const { return core_ != nullptr; }
  // Gives the claim up before the holder ends, once its work in the folder is over.
  void release();

 private:
  friend std::expected<GameClaim, ClaimHolder> claim_game(const CoreRef& c, const std::string& id, ClaimHolder as,
                                                          JobFlag stop, JobFlag pause);
  GameClaim(CoreRef c, std::string id) : core_(std::move(c)), id_(std::move(id)) {}

  CoreRef core_;
  std::string id_;
};

// The game's claim, or what holds it (PlayStart: an uninstall is refused while the program is
// being started). Released when the claim is dropped, on whichever thread that happens. A claim
// holds its Core: keep it on the stack or in a job's own thread, never inside Core, or the two
// would keep each other alive. A start of a download passes its job's flags (see pass_to_start).
std::expected<GameClaim, ClaimHolder> claim_game(const CoreRef& c, const std::string& id, ClaimHolder as,
                                                 JobFlag stop = nullptr, JobFlag pause = nullptr);

// A pause or cancel asked for a game whose download start holds the claim reaches that start
// through its flags, as game_pause and game_cancel steer a running job: the job then begins
// paused, or ends cancelled. Nothing for any other holder.
enum class Intent : bool { Pause, Cancel };
void pass_to_start(Core& c, const std::string& id, Intent intent);

// Each game's count of claims taken and given up; a game never claimed counts 0.
std::map<std::string, std::uint64_t> claim_turns(const Core& c, const std::vector<std::string>& ids);

// Marks the game's program as being started until dropped; refused with what stands in the way:
// another start (PlayStart) or an uninstall.
class PlayStart {
 public:
  PlayStart(PlayStart&& other) noexcept = default;
  PlayStart& operator=(PlayStart&&) = delete;
  PlayStart(const PlayStart&) = delete;
  PlayStart& operator=(const PlayStart&) = delete;
  ~PlayStart();

 private:
  friend std::expected<PlayStart, ClaimHolder> start_play(const CoreRef& c, const std::string& id);
  PlayStart(CoreRef c, std::string id) : core_(std::move(c)), id_(std::move(id)) {}

  CoreRef core_;
  std::string id_;
};
std::expected<PlayStart, ClaimHolder> start_play(const CoreRef& c, const std::string& id);

}  // namespace ulvo
