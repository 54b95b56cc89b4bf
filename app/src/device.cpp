#include "device.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/base64.hpp"
#include "auth/text.hpp"
#include "base/data_dir.hpp"
#include "base/small_file.hpp"
#include "platform/protect.hpp"

namespace ulvo {
namespace {

constexpr std::size_t kSeedSize = crypto_sign_SEEDBYTES;
static_assert(kSeedSize == 32);
constexpr std::size_t kMaxNameChars = 40;

AppError damaged() { return app_error("error", "The device key file is damaged."); }

// What reading device.bin found.
struct KeyFile {
  // Unusable: it opened to something else than a seed, or every key source answered and it does
  // not open. Unopened: it may still open once the Secret Service answers.
  enum State { Absent, Loaded, Unusable, Unopened, Unreadable } state = Absent;
  Result<DeviceKey> key = fail(AppError{});
};

KeyFile read_key_file(platform::Ask ask) {
  auto blob = read_whole_file(device_key_path());
  if (!blob) {
    if (blob.error() == ENOENT) return {};
    return {KeyFile::Unreadable, fail(io_error(blob.error()))};
  }
  auto plain = platform::user_protector().open(*blob, ask);
  if (!plain) {
    const auto state = plain.error() == platform::Unopened::NotOurs ? KeyFile::Unusable : KeyFile::Unopened;
    return {state, fail(unprotect_error())};
  }
  if (plain->size() != kSeedSize) return {KeyFile::Unusable, fail(damaged())};
  return {KeyFile::Loaded, device_key_from_seed(std::move(*plain))};
}

Result<DeviceKey> make_key() {
  if (sodium_init() < 0) return fail(app_error("error", "Could not make a device key."));
  Secret seed(kSeedSize);
  randombytes_buf(seed.data(), seed.size());
  auto blob = protect_data(seed.bytes());
  if (!blob) return fail(blob.error());
  if (auto ec = write_atomic(device_key_path(), std::as_bytes(std::span(*blob)))) return fail(io_error(ec));
  return device_key_from_seed(std::move(seed));
}

// The name the system gives, with every invalid sequence as U+FFFD.
std::u32string scalars(std::string_view text) {
  std::u32string out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    uint8_t buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

bool dropped_from_name(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'<' || c == U'>'; }

}  // namespace

json::Value device_info_json(const DeviceInfo& info) {
  return json::Value{{"name", info.name}, {"pub", info.pub}};
}

DeviceKey device_key_from_seed(Secret seed) {
  DeviceKey key;
  Secret secret_key(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(key.pub.data(), secret_key.data(), seed.data());
  key.seed = std::move(seed);
  return key;
}

std::array<std::uint8_t, 64> device_sign(const DeviceKey& key, std::span<const std::uint8_t> message) {
  // libsodium signs with seed and public key side by side; that copy is wiped with its buffer.
  Secret secret_key(crypto_sign_SECRETKEYBYTES);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
  crypto_sign_seed_keypair(pub.data(), secret_key.data(), key.seed.data());
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key.data());
  return sig;
}

std::filesystem::path device_key_path() { return data_dir() / "device.bin"; }

std::expected<std::vector<std::uint8_t>, int> read_whole_file(const std::filesystem::path& path) {
  // Far above any protected file (a key or an authenticator URI, sealed).
  constexpr std::uint64_t kProtectedFileLimit = 1024 * 1024;
  auto text = read_small_file(path, kProtectedFileLimit);
  if (!text) return std::unexpected(text.error().value());
  std::vector<std::uint8_t> out(text->begin(), text->end());
  wipe(*text);
  return out;
}

bool device_key_exists() {
  struct stat st {};
  return ::stat(device_key_path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<DeviceKey> device_key(platform::Ask ask) {
  KeyFile f = read_key_file(ask);
  if (f.state == KeyFile::Absent) return make_key();
  return std::move(f.key);
}

Result<DeviceKey> device_key_for_sign_in(platform::Ask ask) {
  KeyFile f = read_key_file(ask);
  if (f.state == KeyFile::Absent || f.state == KeyFile::Unusable) return make_key();
  return std::move(f.key);
}

std::string device_name(const Machine& machine) {
  std::string raw = machine.computer_name();
  if (trim_white_space(raw).empty()) {
    const char* env = std::getenv("COMPUTERNAME");
    raw = env && is_valid_utf8(env) ? env : "";
  }
  std::u32string kept;
  for (char32_t c : scalars(raw)) {
    if (dropped_from_name(c)) continue;
    kept.push_back(c);
    if (kept.size() == kMaxNameChars) break;
  }
  std::string name(trim_white_space(utf8(kept)));
  return name.empty() ? "Windows PC" : name;
}

rt::Task<Result<DeviceInfo>> device_identity(CoreRef c) {
  // The Secret Service is asked before the lock is taken: its first answer can take seconds.
  co_await look_up_protection_key(*c->runtime);
  auto session = co_await c->session.lock();
  if (!session->key) {
    // Making a key can store it in the Secret Service: on the blocking pool, so no task worker
    // waits for it.
    auto load = [] { return device_key_for_sign_in(platform::Ask::Never); };
    auto key = co_await c->runtime->blocking(std::move(load));
    if (!key) co_return fail(key.error());
    session->key = std::move(*key);
  }
  DeviceInfo info{.pub = base64_encode(session->key->pub), .name = device_name(*c->machine)};
  co_return info;
}

}  // namespace ulvo
