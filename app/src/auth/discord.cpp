#include "auth/discord.hpp"

#include <openssl/sha.h>
#include <sodium.h>

#include <array>

#include "secret.hpp"

namespace ulvo {

std::string base64url(std::span<const std::uint8_t> bytes) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string proof_challenge(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

Result<ProofKey> make_proof_key() {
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
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority == kDiscordHost || (authority.starts_with("www.") && authority.substr(4) == kDiscordHost);
}

}  // namespace ulvo
