/*
 * Carries out the friend commands: asking, accepting, blocking, removing and getting a friend
 * code. What the user typed is turned into a code or a user name and checked before the token is
 * fetched. The request itself then passes through send_with_proof, while the answers to a request
 * share one helper that needs no proof. After a successful change the lists are refreshed before
 * the command answers; a failed one returns its error without a refresh.
 */
#include "friends/requests.hpp"

#include <unicode/ucasemap.h>

#include <limits>
#include <memory>

#include "auth/commands.hpp"
#include "auth/text.hpp"
#include "auth/token.hpp"
#include "commands/bodies.hpp"
#include "friends/calls.hpp"
#include "friends/proof.hpp"
#include "friends/refresh.hpp"

namespace ulvo {
namespace {

constexpr std::string_view kCodeChars = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

AppError bad_code_error() { return app_error("error", "A friend code looks like ABCD-EFGH."); }
AppError bad_username_error() { return app_error("bad_username", "Username: 3 to 16 letters, numbers or underscores."); }

// The change was made; the lists the page sees follow before the command answers. A failed
// refresh reaches the page as its own event and leaves the answer alone.
rt::Task<Result<json::JsonText>> refreshed(CoreRef c) {
  co_await refresh_friends(c);
  co_return json::JsonText::null();
}

// Accept, block and remove differ only in the action they pass here. The id goes on unchecked.
rt::Task<Result<json::JsonText>> act_on_friend(CoreRef c, FriendAction action, std::string id) {
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));
  auto done = co_await api_friend_action(c, std::move(*token), action, std::move(id));
  if (!done) co_return fail(std::move(done.error().error));
  co_return co_await refreshed(c);
}

}  // namespace

bool is_friend_code(std::string_view code) {
  // The size test comes first, so code[4] is read only when it exists.
  if (code.size() != 9 || code[4] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i)
    if (i != 4 && kCodeChars.find(code[i]) == std::string_view::npos) return false;
  return true;
}

std::string unicode_upper(std::string_view text) {
  // ICU takes lengths as int32_t. A quarter of its maximum, 536870911 bytes, leaves room for the
  // tripled buffer below: 1610612733 still fits.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) return {};
  UErrorCode err = U_ZERO_ERROR;
  // The unique_ptr closes the map on every return below, the failing ones included.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &err), &ucasemap_close);
  if (U_FAILURE(err)) return {};
  // One character's full mapping takes at most three times its bytes ("ΐ" becomes three letters).
  std::string out(text.size() * 3, '\0');
  // The result may fill the buffer to its last byte: ICU then reports a missing terminator as a
  // warning, which U_FAILURE does not count. The returned length, not a terminator, decides where
  // the text ends.
  const int32_t len = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &err);
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// The "-" alone picks the branch, so text with a dash is never tried as a user name. For example,
// "ab cd-efgh" becomes "AB CD-EFGH", then "ABCD-EFGH", and passes as a code. If unicode_upper
// fails, its empty result is refused by is_friend_code like any other bad code.
Result<json::Value> friend_request_target(std::string_view who) {
  const std::string_view input = trim_white_space(who);
  if (input.find('-') != std::string_view::npos) {
    std::string code = unicode_upper(input);
    // Removes plain spaces only; a tab inside the code stays and makes the check fail.
    std::erase(code, ' ');
    if (!is_friend_code(code)) return fail(bad_code_error());
    return json::Value{{"code", std::move(code)}};
  }
  if (!is_valid_username(input)) return fail(bad_username_error());
  return json::Value{{"username", std::string(input)}};
}

CommandTask friend_request(CoreRef c, std::string who) {
  // Checked first: input that breaks the rules costs no request and no bot check.
  auto target = friend_request_target(who);
  if (!target) co_return fail(std::move(target.error()));
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));

  const Secret bearer = std::move(*token);
  std::string purpose = "friend";
  // Passes the target without moving it, so that a repeated call would still send the full body.
  auto send = [&](json::Value pow) { return api_friend_request(c, bearer, *target, std::move(pow)); };
  auto sent = co_await send_with_proof(c, purpose, send);
  if (!sent) co_return fail(std::move(sent.error()));
  co_return co_await refreshed(c);
}

CommandTask friend_accept(CoreRef c, std::string id) {
  co_return co_await act_on_friend(c, FriendAction::Accept, std::move(id));
}

CommandTask friend_block(CoreRef c, std::string id) {
  co_return co_await act_on_friend(c, FriendAction::Block, std::move(id));
}

CommandTask friend_remove(CoreRef c, std::string id) {
  co_return co_await act_on_friend(c, FriendAction::Remove, std::move(id));
}

// Passes make_new on to the service and returns the code it answers with. No list refresh follows,
// unlike after the other commands here.
CommandTask friend_code(CoreRef c, bool make_new) {
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));
  auto code = co_await api_friend_code(c, std::move(*token), make_new);
  if (!code) co_return fail(std::move(code.error().error));
  // Shown as the service gives it: the service decides what a code looks like.
  co_return json::JsonText(json::Value(std::move(code->code)));
}

}  // namespace ulvo
