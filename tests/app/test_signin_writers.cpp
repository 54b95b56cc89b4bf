// The JSON the page gets for sign-in steps, the signed-in user and waiting approvals.
#include <gtest/gtest.h>

#include "auth/approval.hpp"
#include "auth/commands.hpp"
#include "auth/signin.hpp"

using namespace ulvo;

namespace {

// Pins the exact text of the JSON written for the page, and the small rules beside it: when a time
// counts as milliseconds, how an email is normalized and which user names pass. The serializers
// are compared as strings and not as parsed values, so key order, escapes and explicit nulls are
// part of what must hold. Most tests walk a table of inputs and expected results.
TEST(SigninWriters, AuthStepsKeepTheirKeyOrderAndEscapes) {
  struct Case {
    AuthStep step;
    const char* json;
  };
  const Case cases[] = {
      {step::Done{}, R"({"step":"done"})"},
      {step::Email{}, R"({"step":"email"})"},
      {step::Username{}, R"({"step":"username"})"},
      {step::Guard{}, R"({"step":"guard","number":null,"methods":[]})"},
      {step::Guard{4294967295u, {"code", "recovery"}},
       R"({"step":"guard","number":4294967295,"methods":["code","recovery"]})"},
      {step::Guard{0u, {}}, R"({"step":"guard","number":0,"methods":[]})"},
      {step::Recovery{{"a\"b\\c", "\b\t\n\f\r\x01\x1f", "é/€"}},
       "{\"step\":\"recovery\",\"codes\":[\"a\\\"b\\\\c\",\"\\b\\t\\n\\f\\r\\u0001\\u001f\",\"é/€\"]}"},
      {step::Recovery{{}}, R"({"step":"recovery","codes":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_auth_step(c.step).text, c.json);
}

TEST(SigninWriters, MeWritesEveryKeyInOrderWithAbsentValuesAsNull) {
  Me full{"u1", "ann", "ann@example.com", "admin", true, true, false, "d1", "a.png"};
  EXPECT_EQ(serialize_me(full).text,
            R"({"id":"u1","username":"ann","email":"ann@example.com","role":"admin","discord":true,)"
            R"("has_password":true,"by_username":false,"device_id":"d1","avatar":"a.png"})");
  // An absent optional is written as null, never left out. The empty role stays "", and
  // by_username has three states: true, false and null.
  Me bare{"u2", "bob", std::nullopt, "", false, false, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_me(bare).text,
            R"({"id":"u2","username":"bob","email":null,"role":"","discord":false,)"
            R"("has_password":false,"by_username":null,"device_id":null,"avatar":null})");
}

TEST(SigninWriters, PendingItemsInOrderWithCreatedInSeconds) {
  EXPECT_EQ(serialize_pending_items({}).text, "[]");
  // Numbers keep the order given, with 0 as an ordinary entry, and "<" is written unescaped. A
  // time already in seconds passes through unchanged.
  std::vector<PendingItem> items = {{"t1", "PC <1>", "Oslo", 1'700'000'000u, {12, 0, 99}},
                                    {"t2", "Laptop", "", std::nullopt, {}}};
  EXPECT_EQ(serialize_pending_items(items).text,
            R"([{"id":"t1","device":"PC <1>","place":"Oslo","created":1700000000,"numbers":[12,0,99]},)"
            R"({"id":"t2","device":"Laptop","place":"","created":null,"numbers":[]}])");

  struct Case {
    std::uint64_t sent, seconds;
  };
  // Above the threshold the value is divided by 1000, so results drop there: 100'000'000'000 stays
  // as it is, while the next value gives 100'000'000. The largest input checks that nothing
  // overflows.
  const Case cases[] = {
      {0, 0},
      {100'000'000'000ULL, 100'000'000'000ULL},     // the largest value taken as seconds
      {100'000'000'001ULL, 100'000'000},            // the smallest taken as milliseconds
      {100'000'000'999ULL, 100'000'000},            // rounded down
      {1'700'000'000'123ULL, 1'700'000'000},
      {UINT64_MAX, UINT64_MAX / 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(created_seconds(c.sent), c.seconds) << c.sent;
}

TEST(SigninWriters, EmailIsTrimmedOfUnicodeSpaceAndFullyLowerCased) {
  struct Case {
    const char* given;
    const char* sent;
  };
  // Lower-casing must look at the letters around it: the same capital sigma takes its final form
  // before "@" but not before ".X", so mapping one character at a time would fail these rows. Text
  // of nothing but white space becomes empty.
  const Case cases[] = {
      {"  Ann.Lee@Example.COM\t\n", "ann.lee@example.com"},
      {"\u00a0\u2003ann@x.io\u3000\u2028", "ann@x.io"},   // no-break, em and ideographic spaces
      {"\u200bann@x.io\u200b", "\u200bann@x.io\u200b"},     // a zero-width space is no white space
      {"A B@X.IO", "a b@x.io"},                                 // nothing but the ends is cut
      {"\u039f\u0394\u039f\u03a3@X.IO", "\u03bf\u03b4\u03bf\u03c2@x.io"},  // a word-final sigma
      {"\u03a3\u0391\u03a3.X", "\u03c3\u03b1\u03c3.x"},   // not final: a letter follows the dot
      {"\u0130x@Y.IO", "i\u0307x@y.io"},                      // the full mapping may grow a text
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_email(c.given), c.sent) << c.given;
}

TEST(SigninWriters, UserNameRule) {
  // Three to 16 ASCII letters, digits or underscores; the long name here has exactly 16
  // characters, the one below 17.
  for (const char* ok : {"abc", "A_1", "abcdefghijklmnop", "___"}) EXPECT_TRUE(is_valid_username(ok)) << ok;
  // Spaces at the ends are refused, not trimmed. The literal with a non-ASCII letter is split
  // because a hex escape would otherwise take in the "bc" after it; its length is fine, so the
  // letter alone makes it fail.
  for (const char* bad : {"ab", "abcdefghijklmnopq", "a-b", "a b", " abc", "abc ", "\xC3\xA4" "bc", ""})
    EXPECT_FALSE(is_valid_username(bad)) << bad;
}

}  // namespace
