/*
 * Hashes passwords with Argon2id and judges new ones. account_prehash reads the e-mail from the
 * session, gets the account's salt behind a bot check and passes both password and salt to
 * prehash_password, which runs the hash on the blocking pool. check_password stands apart: it
 * sends nothing, keeps nothing and compares lower-cased text.
 */
#include "auth/password.hpp"

#include <argon2.h>
#include <unicode/utf8.h>

#include <limits>
#include <optional>
#include <string>

#include "api/calls.hpp"
#include "base/base64.hpp"
#include "auth/common_passwords.hpp"
#include "auth/text.hpp"
#include "pow.hpp"

namespace ulvo {
namespace {

// Argon2 mixes passes, memory and lanes into its result, so changing one gives another prehash for
// the same password and salt.
constexpr std::uint32_t kPasses = 3;
constexpr std::uint32_t kMemoryKiB = 65536;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kMinLength = 10;

AppError setup_failed() { return app_error("error", "Password setup failed."); }
AppError too_easy() {
  return app_error("weak_password", "That password is too easy to guess. Pick a longer, less common one.");
}

Result<Secret> argon2id(const Secret& password, const std::vector<std::uint8_t>& salt) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // The library keeps both lengths as 32-bit numbers, so anything longer is refused first.
  if (password.size() > kMax || salt.size() > kMax) return fail(setup_failed());
  Secret out(kPrehashSize);
  // libargon2 takes and releases the block memory within the call and clears it before release.
  const int rc = argon2_hash(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(), salt.size(),
                             out.data(), out.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return fail(setup_failed());
  return out;
}

// Compares code points, not bytes, so a repeated multi-byte letter counts as one character. Empty
// text gives true.
bool all_one_character(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int64_t>(text.size());
  UChar32 first = -1;
  for (int64_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (first >= 0 && c != first) return false;
    first = c;
  }
  return true;
}

// Scans line by line and needs an exact match of the whole line; the caller must lower-case first.
bool is_common(std::string_view lowered) {
  std::string_view list = common_passwords();
  while (!list.empty()) {
    const auto end = list.find("\r\n");
    const auto line = list.substr(0, end);
    if (line == lowered) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 2);
  }
  return false;
}

bool equals_lowered(std::string_view lowered, std::string_view other) {
  // An empty user name or e-mail matches nothing. The other side is lowered too, so "Some_Player"
  // equals "some_player".
  return !other.empty() && unicode_lower_secret(other).view() == lowered;
}

}  // namespace

rt::Task<Result<Secret>> prehash_password(CoreRef c, Secret password, std::vector<std::uint8_t> salt) {
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto job = [password = std::move(password), salt = std::move(salt)]() mutable -> Result<Secret> {
    auto out = argon2id(password, salt);
    // Reached after a failed hash too, since argon2id returns its errors as values.
    password.clear();
    return out;
  };
  try {
    co_return co_await c->runtime->blocking(std::move(job));
  } catch (...) {
    // The work item did not come back; the password went with it and was wiped there.
    co_return fail(setup_failed());
  }
}

rt::Task<Result<Secret>> account_prehash(CoreRef c, Secret password) {
  std::optional<std::string> email;
  {
    // The lock ends with this block, so it isn't held during the requests and the slow hash.
    auto session = co_await c->session.lock();
    if (session->me) email = session->me->email;
  }
  if (!email) co_return fail("error", "This account has no password.");

  // A first "pow_invalid" earns one new check and one resend.
  std::expected<Salt, ApiError> salt = std::unexpected(ApiError{});
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string purpose = "salt";
    // Each round needs its own proof, because the request consumes it.
    auto proof = co_await bot_check(c, std::move(purpose));
    if (!proof) co_return fail(std::move(proof.error()));
    std::string address = *email;
    salt = co_await api_auth_salt(c, std::move(address), std::move(*proof));
    // Success or any other error ends the loop; a second "pow_invalid" is returned to the caller.
    if (salt || salt.error().error.code != "pow_invalid") break;
  }
  if (!salt) co_return fail(std::move(salt.error().error));
  auto raw = base64_decode(salt->salt);
  if (!raw) co_return fail("error", "The server sent a bad salt.");

  auto hash = co_await prehash_password(c, std::move(password), std::move(*raw));
  if (!hash) co_return fail(std::move(hash.error()));
  co_return base64_encode_secret(hash->bytes());
}

Status check_password(std::string_view password, std::string_view email, std::string_view username) {
  // Counts characters, not bytes: nine "é" take 18 bytes and are still refused.
  if (scalar_count(password) < kMinLength)
    return fail("weak_password", "Use at least 10 characters for the password.");
  const Secret lowered = unicode_lower_secret(password);
  const std::string_view l = lowered.view();
  if (all_one_character(l) || is_common(l) || equals_lowered(l, username) || equals_lowered(l, email))
    return fail(too_easy());
  return {};
}

}  // namespace ulvo
