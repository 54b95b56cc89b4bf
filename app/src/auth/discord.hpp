// Discord sign-in and linking through the system browser: an authorization-code exchange with a
// proof key (RFC 7636, S256). The program talks only to its own service; the browser alone
// reaches Discord and comes back through the loopback listener.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "auth/signin.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "state.hpp"

namespace ulvo {

// The only host whose sign-in page is opened (and the same with "www.").
inline constexpr std::string_view kDiscordHost = "discord.com";

// The proof key of one run: the verifier stays here until the finish request, the challenge
// goes out with the start request.
struct ProofKey {
  std::string verifier;   // base64url without padding of 32 random bytes: 43 characters
  std::string challenge;  // base64url without padding of SHA-256 of the verifier's text
};

Result<ProofKey> make_proof_key();
std::string proof_challenge(std::string_view verifier);
std::string base64url(std::span<const std::uint8_t> bytes);

// Whether the service's sign-in address may be opened: "https://" and then exactly the Discord
// host, or it with "www.", up to the first "/", "?" or "#" or the end; no port, no user part,
// no other letter case.
bool is_trusted_signin_url(std::string_view url);

// The answer of POST /auth/discord/start.
struct DiscordStart {
  std::string url;    // the sign-in address to open in the browser
  std::string state;  // what the browser's return must carry; sent back with the finish request
};
void read_record(json::Reader& r, DiscordStart& out);

// One run: proof key, loopback listener, start request, browser, the wait for its return, and
// the finish request, whose answer goes through apply_auth_resp. `link` adds Discord to the
// account that is signed in. A newer run, or auth_cancel, ends this run's wait as cancelled.
rt::Task<Result<AuthStep>> discord_flow(CoreRef c, bool link);

}  // namespace ulvo
