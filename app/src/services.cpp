#include "services.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/calls.hpp"
#include "api/request.hpp"
#include "auth/approval.hpp"
#include "auth/generation.hpp"
#include "auth/token.hpp"
#include "events.hpp"
#include "friends/refresh.hpp"
#include "games/library.hpp"
#include "settings.hpp"

namespace ulvo {
namespace {

// Nothing is reported while the user appears offline; no other state is sent in its place.
rt::Task<void> report_presence(CoreRef c) {
  if (settings_snapshot(*c).appear_offline) co_return;
  const std::uint64_t generation = work_generation(*c);
  auto token = co_await access_token(c);
  // A sign-out meanwhile: the account is not online any more.
  if (!token || !is_current_account(*c, generation)) co_return;
  // With several games running, any one of them is the game the user is in.
  auto game = c->running.with([](const std::set<std::string>& r) -> std::optional<std::string> {
    if (r.empty()) return std::nullopt;
    return *r.begin();
  });
  std::string state = game ? "in_game" : "online";
  (void)co_await api_presence(c, std::move(*token), std::move(state), std::move(game));
}

// Each loop awaits the start of its cycle in its body: g++ 12 miscompiles a co_await in a loop's
// condition (the awaited call's arguments are read from a slot already gone).
rt::Task<void> presence_loop(SharedFlagPtr stop, CoreRef c) {
  for (;;) {
    const bool go_on = co_await start_cycle(*stop, c);
    if (!go_on) co_return;
    co_await report_presence(c);
    co_await c->presence_wake.wait_for(c->timings.presence_period);
  }
}

rt::Task<void> friends_loop(SharedFlagPtr stop, CoreRef c) {
  for (;;) {
    const bool go_on = co_await start_cycle(*stop, c);
    if (!go_on) co_return;
    co_await refresh_friends(c);
    co_await c->friends_wake.wait_for(c->timings.friends_period);
  }
}

rt::Task<void> guard_loop(SharedFlagPtr stop, CoreRef c) {
  // What the page was sent last; it starts empty, so an empty list is only sent to clear one.
  std::vector<PendingItem> sent;
  for (;;) {
    const bool go_on = co_await start_cycle(*stop, c);
    if (!go_on) co_return;
    const std::uint64_t generation = work_generation(*c);
    if (auto list = co_await fetch_pending_items(c); list && *list != sent) {
      // Another account's approvals never reach the page, nor this account's after it left.
      keep_for_account(*c, generation, [&] {
        emit_guard_pending(*c, serialize_pending_items(*list));
        sent = std::move(*list);
      });
    }
    co_await rt::sleep_for(c->timings.guard_period);
  }
}

}  // namespace

rt::Task<bool> start_cycle(const std::atomic<bool>& stop, CoreRef c) {
  if (stop.load()) co_return false;
  co_await wait_cooldown(c);
  co_return !stop.load();
}

void start_services(const CoreRef& c) {
  SharedFlagPtr stop = c->services_stop.replace(/*raise_old=*/true);
  spawn_presence_loop(stop, c);
  spawn_friends_loop(stop, c);
  spawn_guard_loop(stop, c);
  spawn_library_loop(stop, c);
}

void spawn_presence_loop(SharedFlagPtr stop, CoreRef c) {
  auto& runtime = *c->runtime;
  runtime.spawn(presence_loop(std::move(stop), std::move(c)));
}

void spawn_friends_loop(SharedFlagPtr stop, CoreRef c) {
  auto& runtime = *c->runtime;
  runtime.spawn(friends_loop(std::move(stop), std::move(c)));
}

void spawn_guard_loop(SharedFlagPtr stop, CoreRef c) {
  auto& runtime = *c->runtime;
  runtime.spawn(guard_loop(std::move(stop), std::move(c)));
}

void spawn_library_loop(SharedFlagPtr stop, CoreRef c) {
  auto& runtime = *c->runtime;
  runtime.spawn(library_loop(std::move(stop), std::move(c)));
}

}  // namespace ulvo
