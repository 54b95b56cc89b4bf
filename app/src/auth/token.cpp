#include "auth/token.hpp"

#include <chrono>

#include "api/request.hpp"
#include "base/base64.hpp"
#include "device.hpp"

namespace ulvo {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// now + the token's lifetime; a lifetime past what the clock can hold never runs out.
SteadyTime expiry_after(SteadyTime now, std::uint64_t seconds) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(SteadyTime::max() - now).count();
  if (room <= 0 || seconds >= static_cast<std::uint64_t>(room)) return SteadyTime::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace

void read_record(json::Reader& r, Nonce& out) { r.required("nonce", out.nonce); }

void read_record(json::Reader& r, TokenResp& out) {
  r.required("access", out.access);
  r.required("expires_in", out.expires_in);
}

rt::Task<Result<Secret>> fetch_device_token(CoreRef c, Session& session) {
  if (!session.key) {
    if (!device_key_exists()) co_return fail("signed_out", "Sign in to continue.");
    // Under the session lock: only the keys already known, never a wait for the Secret Service
    // (the callers ask it before they lock).
    auto key = device_key(platform::Ask::Never);
    if (!key) co_return fail(std::move(key.error()));
    session.key = std::move(*key);
  }
  const std::string pub = base64_encode(session.key->pub);

  // Requests are named before their co_await (g++ 12 relocates such temporaries bytewise).
  json::Value challenge_body = {{"pub", pub}};
  ApiRequest challenge_req{.method = Method::Post, .path = "/auth/challenge", .body = std::move(challenge_body)};
  auto nonce = co_await api_call<Nonce>(c, std::move(challenge_req));
  if (!nonce) co_return fail(std::move(nonce.error().error));
  const auto challenge = base64_decode(nonce->nonce);
  if (!challenge) co_return fail("error", "The server sent a bad challenge.");

  // The signature covers the decoded bytes; the nonce goes back as the text that came.
  const auto sig = device_sign(*session.key, *challenge);
  json::Value token_body = {{"nonce", nonce->nonce}, {"pub", pub}, {"sig", base64_encode(sig)}};
  ApiRequest token_req{
      .method = Method::Post, .path = "/auth/token", .body = std::move(token_body), .secret_answer = true};
  auto answer = co_await api_call<TokenResp>(c, std::move(token_req));
  if (!answer) {
    session.token.reset();
    session.token_expiry.reset();
    co_return fail(std::move(answer.error().error));
  }
  session.token_expiry = expiry_after(c->clock->steady_now(), answer->expires_in);
  session.token = Secret::take(answer->access);
  co_return Secret(*session.token);
}

rt::Task<Result<Secret>> session_token(CoreRef c, Session& session) {
  if (session.token && session.token_expiry && *session.token_expiry - c->clock->steady_now() > kTokenMargin)
    co_return Secret(*session.token);
  co_return co_await fetch_device_token(c, session);
}

rt::Task<Result<Secret>> access_token(CoreRef c) {
  auto session = co_await c->session.lock();
  co_return co_await session_token(c, *session);
}

Result<Secret> access_token_blocking(const CoreRef& c) {
  try {
    return c->runtime->block_on(access_token(c));
  } catch (...) {
    // The runtime went down before the task answered.
    return fail("error", "ULVO is shutting down.");
  }
}

}  // namespace ulvo
