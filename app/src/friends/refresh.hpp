// The refresh of the friends lists: one GET /friends whose answer replaces Core.friends and goes
// to the page as "friends", or whose failure goes to the page as "friends_error" with its message.
#pragma once

#include "base/runtime.hpp"
#include "state.hpp"

namespace ulvo {

// Never fails towards its caller: its outcome is the cache and one event. A refresh is stale,
// stores nothing and sends nothing, once the sign-in generation has moved on since it started
// (auth/generation.hpp) or a refresh that started after it has stored its lists; lists are stored
// only while signed in. So a refresh that outlives a sign-out or begins during one, or an answer
// overtaken by a newer one, never puts old lists back.
rt::Task<void> refresh_friends(CoreRef c);

}  // namespace ulvo
