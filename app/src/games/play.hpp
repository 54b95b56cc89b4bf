// Starting a game's program and watching its process, and showing a game's folder.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "state.hpp"
#include "ulvo/core/fs.hpp"
#include "ulvo/core/manifest.hpp"

namespace ulvo {

// The body of one thread per started game: waits for the process to end, then takes the game
// out of Core.running, wakes the presence loop and sends "games".
void play_watcher_thread(platform::Process process, std::string id, CoreRef c);

// Whether the canonical path `inner` lies inside the canonical folder `outer`, compared whole
// component by component (a folder abc does not hold abcd/x).
bool path_is_inside(const std::filesystem::path& outer, const std::filesystem::path& inner);

// The manifest's program as a start finds it: its path resolved through every link, refused
// when that leads outside the game folder, then opened once, following no link, below the
// folder's own resolved path. What is checked and started is this open file: a link swapped in
// later changes nothing. Errors as game_play answers them; no descriptor when something other
// than a plain file stands there (the quick check then finds the game changed).
Result<core::UniqueFd> open_program(const std::filesystem::path& game_folder, const core::Manifest& m);

}  // namespace ulvo
