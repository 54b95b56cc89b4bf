// Starting a game's program and watching its process, and showing a game's folder.
#pragma once

#include <string>

#include "platform/process.hpp"
#include "state.hpp"

namespace ulvo {

// The body of one thread per started game: waits for the process to end, then takes the game
// out of Core.running, wakes the presence loop and sends "games".
void play_watcher_thread(platform::Process process, std::string id, CoreRef c);

// Whether the canonical path `inner` lies inside the canonical folder `outer`, compared whole
// component by component (a folder abc does not hold abcd/x).
bool path_is_inside(const std::filesystem::path& outer, const std::filesystem::path& inner);

}  // namespace ulvo
