// The library: the server's games list, kept in Core.games_cache and refreshed only by
// refresh_library, joined with this PC's state (installed version, damage, running, last start)
// into the rows the page shows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/locked.hpp"
#include "base/runtime.hpp"
#include "games/records.hpp"
#include "state.hpp"

namespace ulvo {

// 1 to 32 of a-z, 0-9, "_" and "-": the only ids ever given a folder. A listed game with any
// other id counts as not installed, and no path is made from it.
bool is_game_id(std::string_view id);

// Asks the service for the games list (GET /games), records new patch notes in updates.json,
// replaces the cache, marks or clears the listed installed games in Core.needs_repair from a
// quick check of their files (a game with a download entry keeps its mark), sends "games" and
// then "updates", and returns the rows. A failed token or request changes and sends nothing; so
// does a refresh that the account it was asked for has left (auth/generation.hpp), which fails
// with "signed_out".
rt::Task<Result<std::vector<GameEntry>>> refresh_library(CoreRef c);

// For each (id, game folder) with a valid installed.json, whether its files pass the quick
// check, in the given order. Reads and hashes files: run it on the blocking pool.
std::vector<std::pair<std::string, bool>> check_installed_games(
    const std::vector<std::pair<std::string, std::filesystem::path>>& games);

// The rows from the cached list (empty before the first refresh) and this PC's state; reads
// played.json, and each listed game's installed.json only when it is another file than the one
// read last time (Core.installed_records), on the calling thread. Never fails.
std::vector<GameEntry> build_game_list(const Core& c);

// Sends "games" with build_game_list: what changes a row (a job, a start, an end, an uninstall)
// calls it.
void send_game_list(const Core& c);

// The library loop of the background loops: a refresh at once, then one every
// Timings::library_period (or when Core.library_wake is raised), until `stop` is found set at the
// start of a pass or after the 429 cool-down that each pass first waits out (start_cycle).
// Failures are dropped.
rt::Task<void> library_loop(SharedFlagPtr stop, CoreRef c);

}  // namespace ulvo
