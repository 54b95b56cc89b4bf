#include "friends/refresh.hpp"

#include "auth/generation.hpp"
#include "auth/token.hpp"
#include "commands/bodies.hpp"
#include "events.hpp"
#include "friends/calls.hpp"

namespace ulvo {
namespace {

rt::Task<Result<FriendsResp>> fetch_friends(CoreRef c) {
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));
  auto lists = co_await api_friends(c, std::move(*token));
  if (!lists) co_return fail(std::move(lists.error().error));
  friend_times_to_seconds(*lists);
  co_return std::move(*lists);
}

}  // namespace

rt::Task<void> refresh_friends(CoreRef c) {
  const std::uint64_t ticket = c->friends_order.issued.fetch_add(1) + 1;
  const std::uint64_t generation = work_generation(*c);
  auto lists = co_await fetch_friends(c);

  // Judged, stored and sent under the account gate, and under the cache's lock so that the page
  // gets the events in the cache's order. A failure says nothing of an account: it is told also
  // while nobody is signed in.
  keep_in_generation(*c, generation, [&](bool signed_in) {
    c->friends.with([&](std::optional<FriendsResp>& cache) {
      if (ticket < c->friends_order.stored.load()) return;
      if (!lists) {
        emit_event(*c, "friends_error", json::JsonText(json::Value(lists.error().message)));
        return;
      }
      if (!signed_in) return;
      cache = *lists;
      c->friends_order.stored.store(ticket);
      emit_event(*c, "friends", json::JsonText(serialize_friends_resp(*lists)));
    });
  });
}

CommandTask friends_refresh(CoreRef c) {
  co_await refresh_friends(c);
  co_return json::JsonText::null();
}

}  // namespace ulvo
