// The background loops that a finished sign-in starts: presence, friends, sign-in approvals and
// the library. Each set of loops shares one stop flag; a loop looks at it at the start of every
// pass (before any wait or request) and ends there once it is set, so it ends after the wait it
// is in and an old and a new set may overlap for a while.
#pragma once

#include "base/locked.hpp"
#include "state.hpp"

namespace ulvo {

// Raises the flag of the running set, puts a fresh one in its place and starts the four loops
// with it, in the order presence, friends, approvals, library.
void start_services(const CoreRef& c);

// Each starts its loop as a detached task and returns at once; the first pass runs at once.
void spawn_presence_loop(SharedFlagPtr stop, CoreRef c);
void spawn_friends_loop(SharedFlagPtr stop, CoreRef c);
void spawn_guard_loop(SharedFlagPtr stop, CoreRef c);
void spawn_library_loop(SharedFlagPtr stop, CoreRef c);

}  // namespace ulvo
