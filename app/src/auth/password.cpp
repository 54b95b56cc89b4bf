#include "auth/password.hpp"

#include <argon2.h>
#include <unicode/utf8.h>

#include <limits>

#include "auth/common_passwords.hpp"
#include "auth/text.hpp"

namespace ulvo {
namespace {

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
  if (password.size() > kMax || salt.size() > kMax) return fail(setup_failed());
  Secret out(kPrehashSize);
  // libargon2 takes and releases the block memory within the call and clears it before release.
  const int rc = argon2_hash(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(), salt.size(),
                             out.data(), out.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return fail(setup_failed());
  return out;
}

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
  return !other.empty() && unicode_lower_secret(other).view() == lowered;
}

}  // namespace

rt::Task<Result<Secret>> prehash_password(CoreRef c, Secret password, std::vector<std::uint8_t> salt) {
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto job = [password = std::move(password), salt = std::move(salt)]() mutable -> Result<Secret> {
    auto out = argon2id(password, salt);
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

Status check_password(std::string_view password, std::string_view email, std::string_view username) {
  if (scalar_count(password) < kMinLength)
    return fail("weak_password", "Use at least 10 characters for the password.");
  const Secret lowered = unicode_lower_secret(password);
  const std::string_view l = lowered.view();
  if (all_one_character(l) || is_common(l) || equals_lowered(l, username) || equals_lowered(l, email))
    return fail(too_easy());
  return {};
}

}  // namespace ulvo
