#include "services.hpp"

#include <optional>
#include <string>
#include <vector>

#include "api/calls.hpp"
#include "api/request.hpp"
#include "auth/approval.hpp"
#include "auth/token.hpp"
#include "events.hpp"
#include "games/library.hpp"

namespace ulvo {
namespace {

rt::Task<void> presence_loop(SharedFlagPtr stop, CoreRef c) {
  while (!stop->load()) {
    co_await wait_cooldown(c);
    if (!c->settings.copy().appear_offline) {
      if (auto token = co_await access_token(c)) {
        auto game = c->running.with([](const std::set<std::string>& r) -> std::optional<std::string> {
          if (r.empty()) return std::nullopt;
          return *r.begin();
        });
        std::string state = game ? "in_game" : "online";
        (void)co_await api_presence(c, std::move(*token), std::move(state), std::move(game));
      }
    }
    co_await c->presence_wake.wait_for(c->timings.presence_period);
  }
}

rt::Task<void> guard_loop(SharedFlagPtr stop, CoreRef c) {
  // What the page was sent last; it starts empty, so an empty list is only sent to clear one.
  std::vector<PendingItem> sent;
  while (!stop->load()) {
    co_await wait_cooldown(c);
    if (auto list = co_await fetch_pending_items(c); list && *list != sent) {
      emit_guard_pending(*c, serialize_pending_items(*list));
      sent = std::move(*list);
    }
    co_await rt::sleep_for(c->timings.guard_period);
  }
}

}  // namespace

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

void spawn_guard_loop(SharedFlagPtr stop, CoreRef c) {
  auto& runtime = *c->runtime;
  runtime.spawn(guard_loop(std::move(stop), std::move(c)));
}

void spawn_library_loop(SharedFlagPtr stop, CoreRef c) {
  auto& runtime = *c->runtime;
  runtime.spawn(library_loop(std::move(stop), std::move(c)));
}

// The friends lists have no refresh of their own yet; until they do, their loop has nothing to
// run and is not started.
void spawn_friends_loop(SharedFlagPtr, CoreRef) {}

}  // namespace ulvo
