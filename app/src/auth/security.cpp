// The security page's password commands: a new password, and a new set of recovery codes. The
// bodies are declared with all others in commands/bodies.hpp.
#include <sodium.h>

#include <array>

#include "api/calls.hpp"
#include "api/request.hpp"
#include "base/base64.hpp"
#include "auth/password.hpp"
#include "auth/token.hpp"
#include "commands/bodies.hpp"

namespace ulvo {

CommandTask security_change_password(CoreRef c, Secret old_pw, Secret new_pw) {
  std::string email;
  std::string username;
  {
    auto s = co_await c->session.lock();
    if (!s->me) co_return fail("error", "Sign in first.");
    email = s->me->email.value_or("");
    username = s->me->username;
  }
  // The rules come first, so a refused password costs no bot check and no hashing.
  if (auto ok = check_password(new_pw.view(), email, username); !ok) co_return fail(std::move(ok.error()));

  auto old_prehash = co_await account_prehash(c, std::move(old_pw));
  if (!old_prehash) co_return fail(std::move(old_prehash.error()));
  std::array<std::uint8_t, 16> salt{};
  randombytes_buf(salt.data(), salt.size());
  std::vector<std::uint8_t> salt_bytes(salt.begin(), salt.end());
  auto prehash = co_await prehash_password(c, std::move(new_pw), std::move(salt_bytes));
  if (!prehash) co_return fail(std::move(prehash.error()));
  // Only now: a token fetched before two slow hashes could be near its end.
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));

  const Secret prehash_text = base64_encode_secret(prehash->bytes());
  json::Value body = {{"old_prehash", std::string(old_prehash->view())},
                      {"prehash", std::string(prehash_text.view())},
                      {"salt", base64_encode(salt)}};
  ApiRequest req{.method = Method::Post, .path = "/security/password", .token = std::move(*token), .body = std::move(body)};
  auto sent = co_await api_call_ack(c, std::move(req));
  if (!sent) co_return fail(std::move(sent.error().error));
  co_return json::JsonText::null();
}

CommandTask security_new_recovery(CoreRef c, Secret pw) {
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));
  bool needs_password = true;
  {
    auto s = co_await c->session.lock();
    // Without a user record account_prehash refuses with its own error.
    if (s->me) needs_password = s->me->has_password;
  }
  std::optional<Secret> prehash;
  if (needs_password) {
    auto p = co_await account_prehash(c, std::move(pw));
    if (!p) co_return fail(std::move(p.error()));
    prehash = std::move(*p);
  }
  auto codes = co_await api_security_recovery(c, std::move(*token), std::move(prehash));
  if (!codes) co_return fail(std::move(codes.error().error));
  co_return json::Value(codes->codes);
}

}  // namespace ulvo
