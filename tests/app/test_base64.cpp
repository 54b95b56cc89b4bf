/*
 * Holds the base64 functions to strict rules in both directions. One table lists texts with the
 * bytes they must decode to, or a refusal; the second test sends growing buffers through encode
 * and decode and expects them back unchanged.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace ulvo;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, ReadsOnlyStrictStandardBase64) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<std::uint8_t>> want;  // nullopt: refused
  };
  // "QR==" fails on its spare bits: R is 17, binary 010001, and its last four bits belong to no
  // byte. Q, 010000, leaves them zero.
  const std::vector<Case> cases = {
      {"empty", "", bytes("")},
      {"one byte", "QQ==", bytes("A")},
      {"two bytes", "QUI=", bytes("AB")},
      {"three bytes", "QUJD", bytes("ABC")},
      {"both extra letters", "+/+/", std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}},
      {"a byte above ASCII where a letter stands", "QUJ\x9a", std::nullopt},
      {"a byte above ASCII after the text", "QUJD\xff", std::nullopt},
      {"missing padding", "QQ", std::nullopt},
      {"unused bits set", "QR==", std::nullopt},
      {"URL-safe letters", "-_-_", std::nullopt},
      {"white space", "QUJD ", std::nullopt},
      {"line break inside", "QU\nJD", std::nullopt},
      {"NUL inside", std::string("QU\0D", 4), std::nullopt},
      {"padding in the middle", "QQ==QUJD", std::nullopt},
      {"too much padding", "QQ===", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64_decode(c.text), c.want);
  }
}

TEST(Base64, EveryLengthSurvivesARoundTrip) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    const std::string text = base64_encode(data);
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text), data);
    EXPECT_EQ(base64_encode_secret(data).view(), text);
    // Grown after the checks, so length 0 is tried too. The cast wraps: n = 2 gives 274, stored as
    // 18.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 200));
  }
}

}  // namespace
