#include "friends/refresh.hpp"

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
  const std::uint64_t generation = c->signin_gen.load();
  auto lists = co_await fetch_friends(c);

  // Judged, stored and sent under the cache's lock: sign-out empties the cache under it too, so
  // whatever passes here is emptied after, and the page gets the events in the cache's order.
  c->friends.with([&](std::optional<FriendsResp>& cache) {
    if (c->signin_gen.load() != generation || ticket < c->friends_order.stored.load()) return;
    if (!lists) {
      emit_event(*c, "friends_error", json::JsonText(json::Value(lists.error().message)));
      return;
    }
    if (!c->signed_in.load()) return;
    cache = *lists;
    c->friends_order.stored.store(ticket);
    emit_event(*c, "friends", json::JsonText(serialize_friends_resp(*lists)));
  });
}

CommandTask friends_refresh(CoreRef c) {
  co_await refresh_friends(c);
  co_return json::JsonText::null();
}

}  // namespace ulvo
