// Feeds arbitrary text to the strict base64 reader, the authenticator's secret reader and its
// code, and compares each with a plain reading of its rules: standard base64 with padding and
// zero unused bits, nothing outside the alphabet; the first "secret=" of the query as base32 of
// at least 10 bytes; RFC 6238 codes (HMAC-SHA-1, 30-second steps, 6 digits).
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "auth/totp.hpp"
#include "fuzz_check.hpp"

using namespace ulvo;

namespace {

// Gives the character's place in the alphabet, or -1 outside it. '=' is not in the alphabet, so
// padding that the caller has not already set aside is refused here.
int sextet(char ch) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto at = kAlphabet.find(ch);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Reads four characters at a time into a 24-bit number and takes up to three bytes from it. Empty
// text passes and gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> reference_base64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    // Padding counts only at the end of the last group: "QQ==" has two, while "QQ=A" has none and
    // then fails in sextet at its '='.
    const std::size_t pad = last ? (s[i + 3] == '=') + (s[i + 3] == '=' && s[i + 2] == '=') : 0;
    int v[4] = {};
    for (std::size_t k = 0; k < 4 - pad; ++k)
      if ((v[k] = sextet(s[i + k])) < 0) return std::nullopt;
    const std::uint32_t n = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | std::uint32_t(v[3]);
    // "QQ==" gives n = 0x410000 and the one byte 0x41; "QR==" gives 0x411000, whose low 16 bits
    // are not zero, so it is refused.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return std::nullopt;  // unused bits
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

// nullopt: no secret parameter; an empty vector: one that is not valid.
std::optional<std::vector<std::uint8_t>> reference_secret(std::string_view uri) {
  const auto q = uri.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = uri.substr(q + 1);
  std::optional<std::string_view> value;
  // Matches the name only at the start of a parameter, so "xsecret=" is passed over. The first
  // match wins even if its value turns out to be invalid.
  for (std::size_t from = 0;;) {
    const auto amp = query.find('&', from);
    const std::string_view part = query.substr(from, amp == std::string_view::npos ? std::string_view::npos : amp - from);
    if (part.substr(0, 7) == "secret=") {
      value = part.substr(7);
      break;
    }
    if (amp == std::string_view::npos) break;
    from = amp + 1;
  }
  if (!value) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint64_t bits = 0;
  int count = 0;
  for (char ch : *value) {
    // '=' is skipped wherever it stands, not only at the end.
    if (ch == '=') continue;
    int v = -1;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    if (ch >= 'a' && ch <= 'z') v = ch - 'a';
    if (ch >= '2' && ch <= '7') v = ch - '2' + 26;
    if (v < 0) return std::vector<std::uint8_t>{};
    bits = bits << 5 | static_cast<std::uint64_t>(v);
    // Takes a byte once eight bits are waiting: "ME" is 12 then 4, so bits = 388 and count = 10,
    // which gives 388 >> 2 = 97 and leaves two bits. Bits left at the end are dropped unchecked.
    if ((count += 5) >= 8) out.push_back(static_cast<std::uint8_t>(bits >> (count -= 8)));
  }
  // Sixteen characters make exactly 10 bytes; fifteen make 9 and are refused.
  if (out.size() < 10) return std::vector<std::uint8_t>{};
  return out;
}

std::string reference_code(std::span<const std::uint8_t> key, std::uint64_t t) {
  std::uint8_t counter[8];
  // The step number goes in with its highest byte first: t = 59 is step 1, seven zero bytes and
  // then a 1.
  for (int i = 0; i < 8; ++i) counter[i] = static_cast<std::uint8_t>((t / 30) >> (56 - 8 * i));
  std::uint8_t mac[20];
  std::size_t len = 0;
  FUZZ_CHECK(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), counter, sizeof counter, mac,
                  sizeof mac, &len));
  // At most 15, so the four bytes read from here end at mac[18] at the latest.
  const int at = mac[19] & 15;
  const std::uint32_t n = (std::uint32_t(mac[at]) & 0x7F) << 24 | std::uint32_t(mac[at + 1]) << 16 |
                          std::uint32_t(mac[at + 2]) << 8 | mac[at + 3];
  // Leading zeros are kept: n = 5000042 gives "000042".
  return fmt::format("{:06}", n % 1000000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto decoded = base64_decode(text);
  FUZZ_CHECK(decoded == reference_base64(text));
  // Holds because the strict rules leave just one accepted text for each run of bytes.
  if (decoded) FUZZ_CHECK(base64_encode(*decoded) == text);
  const std::vector<std::uint8_t> raw(data, data + size);
  FUZZ_CHECK(base64_decode(base64_encode(raw)) == raw);

  const auto secret = totp_secret(text);
  const auto want = reference_secret(text);
  if (!want) {
    FUZZ_CHECK(!secret && secret.error().message == "The ULVO code data has no secret.");
  } else if (want->empty()) {
    FUZZ_CHECK(!secret && secret.error().message == "The ULVO code secret is not valid.");
  } else {
    FUZZ_CHECK(secret && std::vector<std::uint8_t>(secret->bytes().begin(), secret->bytes().end()) == *want);
    std::uint64_t t = 0;
    // The time comes from the same leading bytes as the text, so whatever stands before the '?'
    // varies it.
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) t = t << 8 | data[i];
    const TotpCode code = totp_code(secret->bytes(), t);
    FUZZ_CHECK(code.code == reference_code(secret->bytes(), t));
    // At t = 59 one second remains, at t = 60 the full 30; it is never 0.
    FUZZ_CHECK(code.remaining >= 1 && code.remaining <= 30 && code.remaining == 30 - t % 30);
  }
  return 0;
}
