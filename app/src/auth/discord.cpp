/*
 * Takes a Discord sign-in or linking from a fresh proof key to the service's final answer.
 * discord_flow sets the order: it replaces the shared cancel flag, takes the loopback port, asks
 * the service for the sign-in address and state, opens the browser, waits for the returned code
 * and trades it, with the verifier, for the answer. The port is taken before the browser opens, so
 * the return has somewhere to arrive. A step that fails ends the run with its error.
 */
#include "auth/discord.hpp"

#include <openssl/sha.h>
#include <sodium.h>

#include <array>

#include <fmt/format.h>

#include "api/calls.hpp"
#include "api/request.hpp"
#include "auth/loopback.hpp"
#include "auth/token.hpp"
#include "commands/bodies.hpp"
#include "device.hpp"
#include "pow.hpp"
#include "base/secret.hpp"

namespace ulvo {
namespace {

// Counts tries, not repeats: ten tries have nine pauses between them.
constexpr int kListenAttempts = 10;

// Takes the loopback port, trying again a little later while another run's listener (or another
// program) still holds it.
rt::Task<Result<SocketFd>> take_port(CoreRef c, std::uint16_t port) {
  for (int attempt = 1;; ++attempt) {
    auto listener = open_loopback_listener(port);
    if (listener) co_return std::move(*listener);
    // Tested before the pause, so the last failure is reported at once.
    if (attempt == kListenAttempts)
      co_return fail("port_busy", fmt::format("Another program is using port {} on this PC, which Discord sign-in "
                                              "needs. Close it (or a second copy of ULVO) and try again.",
                                              port));
    co_await rt::sleep_for(c->timings.discord_listen_retry);
  }
}

// POST /auth/discord/start with a fresh proof; a first "pow_invalid" gets one more.
rt::Task<Result<DiscordStart>> post_start(CoreRef c, json::Value body, std::optional<Secret> token) {
  // `resent` is false on the first pass and true on the second, which therefore returns whatever
  // happens.
  for (bool resent = false;; resent = true) {
    std::string purpose = "discord";
    auto proof = co_await bot_check(c, std::move(purpose));
    if (!proof) co_return fail(std::move(proof.error()));
    body["pow"] = std::move(*proof);
    // Token and body are copied, not moved, because a second pass sends them again with a new
    // proof.
    ApiRequest req{.method = Method::Post, .path = "/auth/discord/start", .token = token, .body = body};
    auto start = co_await api_call<DiscordStart>(c, std::move(req));
    if (start) co_return std::move(*start);
    if (resent || start.error().error.code != "pow_invalid") co_return fail(std::move(start.error().error));
  }
}

rt::Task<bool> open_in_browser(CoreRef c, std::string url) {
  try {
    // The job owns its copy of the address, as it runs apart from this coroutine's own steps. An
    // exception counts as a browser that did not open.
    auto job = [opener = c->opener, url = std::move(url)] { return opener->open(url); };
    co_return co_await c->runtime->blocking(std::move(job));
  } catch (...) {
    co_return false;
  }
}

}  // namespace

void read_record(json::Reader& r, DiscordStart& out) {
  r.required("url", out.url);
  r.required("state", out.state);
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length includes the terminating NUL that sodium writes: 32 bytes need 44
  // characters here, and 43 remain after the resize.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string proof_challenge(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  // Hashes the verifier's text, not the random bytes behind it, because the text is what the
  // finish request sends for comparison.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

Result<ProofKey> make_proof_key() {
  // sodium_init returns 1 when it has already run, so only a negative value is a failure. It has
  // to come before the random bytes are drawn.
  if (sodium_init() < 0) return fail("error", "Discord sign-in failed.");
  Secret raw(32);
  randombytes_buf(raw.data(), raw.size());
  ProofKey k;
  k.verifier = base64url(raw.bytes());
  k.challenge = proof_challenge(k.verifier);
  return k;
}

bool is_trusted_signin_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  std::string_view authority = url.substr(scheme.size());
  // Without any of the three characters the whole rest is the authority. "discord.com:443" and
  // "discord.com@host" keep their extra parts and so fail the exact comparison below.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority == kDiscordHost || (authority.starts_with("www.") && authority.substr(4) == kDiscordHost);
}

rt::Task<Result<AuthStep>> discord_flow(CoreRef c, bool link) {
  // The wait of an earlier run that still goes on ends as cancelled.
  SharedFlagPtr cancel = c->discord_cancel.replace(true);
  auto key = make_proof_key();
  if (!key) co_return fail(std::move(key.error()));

  const std::uint16_t port = c->timings.discord_port;
  auto listener = co_await take_port(c, port);
  if (!listener) co_return fail(std::move(listener.error()));
  // loopback_wait looks at the cancel flag and the time limit between accepts; a blocking accept
  // would keep it from both until a browser connected.
  if (auto nb = set_nonblocking(*listener); !nb) co_return fail(std::move(nb.error()));
  // Port and path must agree with the listener and with the "/callback" that handle_request
  // accepts.
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", port);

  auto device = co_await device_identity(c);
  if (!device) co_return fail(std::move(device.error()));
  std::optional<Secret> token;
  if (link) {
    auto t = co_await access_token(c);
    if (!t) co_return fail(std::move(t.error()));
    token = std::move(*t);
  }

  // Only the challenge leaves now; the verifier follows in the finish request.
  json::Value body = {{"code_challenge", key->challenge},
                      {"device", device_info_json(*device)},
                      {"redirect_uri", redirect_uri}};
  auto start = co_await post_start(c, std::move(body), std::move(token));
  if (!start) co_return fail(std::move(start.error()));
  // An empty state is matched by a return that carries none, so any page could hand the
  // loopback a code by sending the browser to it.
  if (start->state.empty()) co_return fail(bad_response_error().error);
  if (!is_trusted_signin_url(start->url)) co_return fail("error", "The server sent a sign-in address ULVO does not trust.");
  if (!co_await open_in_browser(c, start->url)) co_return fail("error", "ULVO could not open your browser.");

  const LoopbackTimings timings{c->timings.discord_wait_limit, c->timings.discord_wait_idle,
                                c->timings.discord_receive};
  // The listener moves into the wait, while the state is copied because the finish request needs
  // it again.
  auto code = co_await spawn_loopback_wait(c->runtime, std::move(*listener), port, start->state, cancel, timings);
  if (!code) co_return fail(std::move(code.error()));

  // Also when linking: the code and the verifier are the proof here.
  json::Value finish = {{"code", std::move(*code)}, {"code_verifier", key->verifier}, {"state", start->state}};
  ApiRequest req{.method = Method::Post, .path = "/auth/discord/finish", .body = std::move(finish)};
  auto resp = co_await api_call_auth(c, std::move(req));
  if (!resp) co_return fail(std::move(resp.error().error));
  std::string no_email;
  std::optional<Secret> no_prehash;
  co_return co_await apply_auth_resp(c, std::move(*resp), std::move(no_email), std::move(no_prehash));
}

CommandTask auth_discord(CoreRef c) {
  auto step = co_await discord_flow(std::move(c), false);
  if (!step) co_return fail(std::move(step.error()));
  co_return serialize_auth_step(*step);
}

CommandTask discord_link(CoreRef c) {
  auto step = co_await discord_flow(std::move(c), true);
  if (!step) co_return fail(std::move(step.error()));
  // Linking shares the whole flow, but the page only learns that it succeeded.
  co_return json::JsonText::null();
}

}  // namespace ulvo
