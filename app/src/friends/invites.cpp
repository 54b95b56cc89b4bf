// Invites that grant a game, and the find-me-by-user-name setting.
#include "auth/generation.hpp"
#include "auth/text.hpp"
#include "auth/token.hpp"
#include "commands/bodies.hpp"
#include "friends/calls.hpp"
#include "friends/proof.hpp"
#include "games/library.hpp"

namespace ulvo {

CommandTask invite_create(CoreRef c, std::string game, std::uint32_t uses, std::uint32_t days) {
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));
  // The service judges the game and the limits; 0 is sent as given.
  auto invite = co_await api_invite_create(c, std::move(*token), std::move(game), uses, days);
  if (!invite) co_return fail(std::move(invite.error().error));
  co_return json::JsonText(json::Value(std::move(invite->code)));
}

CommandTask invite_redeem(CoreRef c, std::string code) {
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));

  const Secret bearer = std::move(*token);
  const std::string trimmed(trim_white_space(code));
  std::string purpose = "redeem";
  auto send = [&](json::Value pow) { return api_invite_redeem(c, bearer, trimmed, std::move(pow)); };
  auto redeemed = co_await send_with_proof(c, purpose, send);
  if (!redeemed) co_return fail(std::move(redeemed.error()));
  // The library shows the unlocked game before the answer. A refresh that fails is the answer,
  // although the code is spent: the game then shows at the next refresh that succeeds.
  auto rows = co_await refresh_library(c);
  if (!rows) co_return fail(std::move(rows.error()));
  co_return json::JsonText(json::Value(std::move(redeemed->game)));
}

CommandTask set_by_username(CoreRef c, bool on) {
  const std::uint64_t generation = work_generation(*c);
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));
  auto done = co_await api_set_by_username(c, std::move(*token), on);
  if (!done) co_return fail(std::move(done.error().error));
  // Kept in step without asking GET /me again; without a held record there is nothing to change,
  // and the record of the next account is not this one's.
  auto s = co_await c->session.lock();
  if (s->me && is_current_account(*c, generation)) s->me->by_username = on;
  co_return json::JsonText::null();
}

}  // namespace ulvo
