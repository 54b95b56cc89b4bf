// The background work of a signed-in user: four loops that a finished sign-in starts, for
// presence, friends, sign-in approvals and the library. Each set of loops shares one stop flag;
// a loop looks at it at the start of every cycle (and again after waiting out a cool-down) and
// ends there once it is set, so it ends after the work and the wait it is in, and an old and a
// new set may overlap for a while; what a cycle of an old set fetched after its account left is
// neither kept nor sent (auth/generation.hpp). No failure ends a loop: it ends only the work of
// one cycle.
#pragma once

#include <atomic>

#include "base/locked.hpp"
#include "base/runtime.hpp"
#include "state.hpp"

namespace ulvo {

// Raises the flag of the running set, puts a fresh one in its place and starts the four loops
// with it, in the order presence, friends, approvals, library.
void start_services(const CoreRef& c);

// Each starts its loop as a detached task and returns at once; the first cycle works at once.
void spawn_presence_loop(SharedFlagPtr stop, CoreRef c);
void spawn_friends_loop(SharedFlagPtr stop, CoreRef c);
void spawn_guard_loop(SharedFlagPtr stop, CoreRef c);
void spawn_library_loop(SharedFlagPtr stop, CoreRef c);

// The start of every loop's cycle, before its work: false when the loop must end. It waits out
// the service's 429 cool-down and reads the stop flag before and after that wait, which can be
// long: a set stopped meanwhile must not send again.
rt::Task<bool> start_cycle(const std::atomic<bool>& stop, CoreRef c);

}  // namespace ulvo
