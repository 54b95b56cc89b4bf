/*
 * Checks the Argon2id prehash that stands in for a plain password, and the rules a new password
 * must pass. The prehash tests build a core, wait on its runtime for the result and compare it
 * with fixed answers as hex and as base64. The rule tests run a table of passwords through
 * check_password, then walk the built-in list of common ones to confirm the form it is kept in.
 */
#include "auth/password.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "auth/common_passwords.hpp"
#include "state.hpp"

using namespace ulvo;

namespace {

// sodium_bin2hex writes two digits per byte and a closing zero, so the buffer is one longer than
// the text and pop_back drops that zero.
std::string hex(std::span<const std::uint8_t> b) {
  std::string out(b.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), b.data(), b.size());
  out.pop_back();
  return out;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

Result<Secret> prehash(const CoreRef& c, std::string_view password, std::string_view salt) {
  return c->runtime->block_on(prehash_password(c, Secret(password), bytes(salt)));
}

// The salt "somesalt" is eight bytes, the shortest that passes here. The 32-byte hash becomes 44
// base64 characters: eleven groups of four, the last one padded.
TEST(Prehash, Argon2idKnownAnswerAndSaltLimit) {
  CoreRef c = Core::create({});
  // Argon2id v19, m = 65536 KiB, t = 3, p = 1, 32 bytes (the reference tool's answer).
  auto h = prehash(c, "password", "somesalt");
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(hex(h->bytes()), "9e8789c8b42834220afc00085ac73acc308651216994abbfddd69b2592032efd");
  const Secret text = base64_encode_secret(h->bytes());
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.view(), "noeJyLQoNCIK/AAIWsc6zDCGUSFplKu/3dabJZIDLv0=");

  // Seven bytes of salt are one too few.
  auto short_salt = prehash(c, "password", "somesal");
  ASSERT_FALSE(short_salt);
  EXPECT_EQ(short_salt.error(), (AppError{"error", "Password setup failed.", {}}));
}

// Length counts characters, not bytes: "abcdefgh" with one emoji is 12 bytes but nine characters,
// so it is refused. The ten-letter É/é entry is one repeated letter only once case is folded
// beyond ASCII.
TEST(PasswordRules, Table) {
  const std::string length_message = "Use at least 10 characters for the password.";
  const std::string easy_message = "That password is too easy to guess. Pick a longer, less common one.";
  struct Case {
    const char* password;
    const char* email;
    const char* username;
    const std::string* refused;  // nullptr: accepted
  } cases[] = {
      {"aaaaaaaaa", "", "", &length_message},              // nine of one letter: the length rule first
      {"abcdefgh\xf0\x9f\x98\x80", "", "", &length_message},  // nine characters, one astral
      {"abcdefgh\xf0\x9f\x98\x80z", "", "", nullptr},      // ten characters, 13 bytes
      {"zzzzzzzzzz", "", "", &easy_message},
      {"zZzZzZzZzZ", "", "", &easy_message},
      {"zzzzzzzzzy", "", "", nullptr},
      {"\xc3\x89\xc3\xa9\xc3\x89\xc3\xa9\xc3\x89\xc3\xa9\xc3\x89\xc3\xa9\xc3\x89\xc3\xa9", "", "", &easy_message},
      {"AbraCadabra", "", "", &easy_message},               // a list entry in other case
      {"1234567890", "", "", &easy_message},
      {"abracadabra!", "", "", nullptr},                   // not an entry
      {"PLAYER.ONE@example.COM", "player.one@example.com", "", &easy_message},
      {"gamertag_2024", "", "GamerTag_2024", &easy_message},
      {"\xc3\x89" "COLE-\xc3\x89" "COLE", "", "\xc3\xa9" "cole-\xc3\xa9" "cole", &easy_message},  // non-ASCII case
      {"a fine long phrase", "", "", nullptr},             // empty e-mail and user name match nothing
  };
  for (const auto& c : cases) {
    const Status s = check_password(c.password, c.email, c.username);
    if (!c.refused) {
      EXPECT_TRUE(s) << c.password << ": " << s.error().message;
      continue;
    }
    ASSERT_FALSE(s) << c.password;
    EXPECT_EQ(s.error().code, "weak_password") << c.password;
    EXPECT_EQ(s.error().message, *c.refused) << c.password;
  }
}

// Entries are at least 10 long because shorter passwords already fall to the length rule, and hold
// no capitals, so a password must be folded to lower case before it is looked up.
TEST(PasswordRules, BuiltInListHasItsForm) {
  const std::string_view list = common_passwords();
  ASSERT_GT(list.size(), 10000u);
  ASSERT_TRUE(list.ends_with("\r\n"));
  std::string_view rest = list, previous;
  std::size_t entries = 0;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    ASSERT_NE(end, std::string_view::npos);
    const std::string_view line = rest.substr(0, end);
    ASSERT_GE(line.size(), 10u) << line;
    ASSERT_LE(line.size(), 25u) << line;
    for (char ch : line)
      ASSERT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || std::string_view("!#*,./;@[]").find(ch) != std::string_view::npos)
          << line;
    // The first entry passes because `previous` starts empty, and an empty view sorts before any
    // text.
    ASSERT_LT(previous, line) << "ascending byte order without repeats";
    previous = line;
    rest.remove_prefix(end + 2);
    ++entries;
  }
  EXPECT_GT(entries, 1000u);
}

}  // namespace
