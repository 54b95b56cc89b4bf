/*
 * Checks the strict JSON reader, the decoding of records and the writers, mostly through tables
 * whose rows pair an input text with its expected outcome. The first tests stay at the level of
 * free values. The middle ones decode into small structs, each with a read_record overload that
 * names its members to a Reader and says whether they may be missing. The last test turns values
 * back into text.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace ulvo::json;

namespace {

// The depth is exactly the argument: nested(2) is "[[]]", so 127 and 128 stand on either side of
// the limit. Zero gives an empty text, and a negative depth would convert to a huge size.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictReader, RefusalsTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<JsonError::Kind> error;  // nullopt: accepted
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"plain object", R"({"a":1,"b":[true,null]})", {}},
      {"repeated key", R"({"a":1,"a":2})", {}},
      {"byte-order mark", "\xEF\xBB\xBF{}", JsonError::ByteOrderMark},
      {"trailing bytes", "{} x", JsonError::Syntax},
      {"second value", "{}{}", JsonError::Syntax},
      {"trailing white space", "{}\n\t\r ", {}},
      {"form feed after the value", "{}\f", JsonError::Syntax},
      {"NUL after the value", "{}\0xyz"s, JsonError::Nul},
      {"NUL after the value, then white space", "{}\0 "s, JsonError::Nul},
      {"NUL before the value", "\0{}"s, JsonError::Nul},
      {"NUL inside a string", "[\"a\0b\"]"s, JsonError::Nul},
      {"escaped NUL inside a string", R"(["a\u0000b"])", {}},
      {"empty", "", JsonError::Empty},
      {"only blanks", "  \n", JsonError::Empty},
      {"127 levels", nested(127), {}},
      {"128 levels", nested(128), JsonError::TooDeep},
      {"cut short", R"({"a":)", JsonError::Syntax},
      {"texts, escapes and numbers", R"({"token":"a\"b\\c\u00e9\ud83d\ude00","n":[-0,1e3,18446744073709551616,-2]})", {}},
      {"a lone surrogate", R"(["\ud83d"])", JsonError::Syntax},
      {"text that is not UTF-8", "[\"\xC3\x28\"]", JsonError::Syntax},
      {"a number past a double", "[1e400]", JsonError::Syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parse(c.text);
    auto d = read_document(c.text);
    // The reader of secret-bearing text reads exactly as the plain one.
    auto sf = parse_secret(c.text);
    auto sd = read_secret_document(c.text);
    for (const auto* r : {&f, &sf}) {
      EXPECT_EQ(r->has_value(), !c.error);
      // A wrong outcome is already reported by the check above. This guard keeps error() from
      // being read on an accepted text and c.error from being read when it is empty, and the
      // remaining rows still run.
      if (!*r && c.error) {
        EXPECT_EQ(r->error().kind, *c.error);
      }
    }
    for (const auto* r : {&d, &sd}) {
      EXPECT_EQ(r->has_value(), !c.error);
      if (!*r && c.error) {
        EXPECT_EQ(r->error().kind, *c.error);
      }
    }
    if (f && sf) {
      EXPECT_EQ(*sf, *f);
    }
    if (d && sd) {
      EXPECT_EQ(sd->value(), d->value());
    }
  }
}

TEST(StrictReader, FreeValueKeepsTheLastOfARepeatedKey) {
  // The later value replaces the earlier one whole, without merging: b ends as 2 and nothing of
  // its object stays.
  auto v = parse_free(R"({"a":1,"b":{"c":[1]},"a":{"z":true},"b":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value::parse(R"({"a":{"z":true},"b":2})"));
}

TEST(StrictReader, NumbersKeepTheirKind) {
  // The first two are the largest unsigned and the smallest signed 64-bit integers, so a detour
  // through double or the other signedness would lose them.
  auto v = parse(R"([18446744073709551615,-9223372036854775808,1.5,0])");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_EQ((*v)[0].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_unsigned());
}

TEST(StrictReader, ErrorsNeverQuoteTheInput) {
  // The misspelt literal comes after the key, so the reader fails when it has already passed the
  // text that must not show up in the message.
  auto r = parse(R"({"secret-password-123": tru})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what.find("secret"), std::string::npos);
}

struct Inner {
  std::string name;
  bool operator==(const Inner&) const = default;
};
void read_record(Reader& r, Inner& i) { r.required("name", i.name); }

struct Sample {
  std::string id;
  std::uint32_t version = 0;
  std::optional<std::string> email;
  std::string role;
  std::vector<Inner> items;
  double ratio = 0;
};
void read_record(Reader& r, Sample& s) {
  r.required("id", s.id);
  r.required("version", s.version);
  // Null counts as absent here, whereas a null for a required or defaulted member is a Shape
  // error.
  r.optional("email", s.email);
  r.defaulted("role", s.role, std::string("user"));
  r.defaulted("items", s.items, std::vector<Inner>{});
  r.defaulted("ratio", s.ratio, 0.0);
}

TEST(RecordDecoding, RequiredOptionalDefaultedAndUnknownKeys) {
  auto s = read<Sample>(R"({"id":"g1","version":7,"email":null,"unknown":{"deep":[1,2]},"items":[{"name":"a"}],"ratio":2})");
  ASSERT_TRUE(s) << s.error().what;
  EXPECT_EQ(s->id, "g1");
  EXPECT_EQ(s->version, 7u);
  EXPECT_FALSE(s->email);
  EXPECT_EQ(s->role, "user");
  ASSERT_EQ(s->items.size(), 1u);
  EXPECT_EQ(s->items[0].name, "a");
  EXPECT_EQ(s->ratio, 2.0);
}

TEST(RecordDecoding, ShapeErrorsTable) {
  // 4294967296 is 2^32, one more than version can hold; the edge case after the loop accepts
  // 4294967295.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"missing required", R"({"version":1})"},
      {"wrong type", R"({"id":1,"version":1})"},
      {"negative into unsigned", R"({"id":"a","version":-1})"},
      {"fraction into unsigned", R"({"id":"a","version":1.5})"},
      {"over u32", R"({"id":"a","version":4294967296})"},
      {"null for required", R"({"id":null,"version":1})"},
      {"nested wrong type", R"({"id":"a","version":1,"items":[{"name":3}]})"},
      {"not an object", R"([1,2])"},
      {"role null", R"({"id":"a","version":1,"role":null})"},
  };
  for (const auto& [name, text] : bad) {
    auto s = read<Sample>(text);
    EXPECT_FALSE(s) << name;
    if (!s) {
      EXPECT_EQ(s.error().kind, JsonError::Shape) << name;
    }
  }
  auto edge = read<Sample>(R"({"id":"a","version":4294967295})");
  EXPECT_TRUE(edge);
}

struct Holder {
  Inner inner;
  Value extra;  // a free value inside a record
};
void read_record(Reader& r, Holder& h) {
  r.required("inner", h.inner);
  r.defaulted("extra", h.extra, Value());
}

TEST(RecordDecoding, ARecordRefusesAKeyGivenTwiceAtItsOwnLevelOnly) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"repeated member", R"({"inner":{"name":"a"},"inner":{"name":"b"}})", false},
      {"repeated member of a nested record", R"({"inner":{"name":"a","name":"b"}})", false},
      {"repeated member in a list element", R"({"id":"a","version":1,"items":[{"name":"a"},{"name":"a","name":"b"}]})", false},
      {"repeated unknown key beside the members", R"({"inner":{"name":"a"},"x":1,"x":2})", false},
      {"repeated unknown key in a nested record", R"({"inner":{"name":"a","x":1,"x":2}})", false},
      {"repeats inside a skipped value", R"({"inner":{"name":"a","prefs":{"a":1,"a":2}},"x":[{"k":1,"k":2}]})", true},
      {"repeats inside a free value", R"({"inner":{"name":"a"},"extra":{"k":1,"k":{"z":1,"z":2}}})", true},
      {"a skipped value replaced by a repeat", R"({"inner":{"name":"a"},"x":{"name":1,"name":2},"x":{"name":3}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only Sample has a list of records, so the row's name selects the type. Without the words
    // "list element" that row would be read as a Holder and refused for its missing inner,
    // whatever its repeats.
    const bool ok = std::string_view(c.name).find("list element") != std::string_view::npos
                        ? read<Sample>(c.text).has_value()
                        : read<Holder>(c.text).has_value();
    EXPECT_EQ(ok, c.ok);
  }
  // The free value inside keeps the last of its repeated keys.
  auto h = read<Holder>(R"({"inner":{"name":"a"},"extra":{"k":1,"k":{"z":1,"z":2}}})");
  ASSERT_TRUE(h);
  // Both levels are reduced: the second k replaces 1, and within it the second z replaces the
  // first.
  EXPECT_EQ(h->extra, Value::parse(R"({"k":{"z":2}})"));
  auto r = read<Holder>(R"({"inner":{"name":"a","name":"b"}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what, "repeated member inner.name");
}

TEST(Writers, InvalidUtf8NeverThrowsAndOrderIsKept) {
  // Value sorts its keys, so a is written before b. The byte FF is never valid UTF-8 and comes out
  // as U+FFFD, the bytes EF BF BD.
  Value v = {{"b", std::string("x\xff")}, {"a", 1}};
  std::string out;
  EXPECT_NO_THROW(out = compact(v));
  EXPECT_EQ(out, "{\"a\":1,\"b\":\"x\xEF\xBF\xBD\"}");

  // Record keeps the order of insertion instead, so zeta stays ahead of alpha.
  Record r;
  r["zeta"] = 1;
  r["alpha"] = 2.0;
  EXPECT_EQ(compact(r), R"({"zeta":1,"alpha":2.0})");
  EXPECT_EQ(pretty(r), "{\n  \"zeta\": 1,\n  \"alpha\": 2.0\n}");
  EXPECT_EQ(compact(to_record(Value::parse(R"({"b":1,"a":[{"d":1,"c":2}]})"))), R"({"a":[{"c":2,"d":1}],"b":1})");
}

}  // namespace
