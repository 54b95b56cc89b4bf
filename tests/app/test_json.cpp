#include "base/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace ulvo::json;

namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Case {
  const char* name;
  std::string text;
  std::optional<JsonError::Kind> record;  // nullopt: accepted
  std::optional<JsonError::Kind> free;
};

TEST(StrictReader, RefusalsTable) {
  const std::vector<Case> cases = {
      {"plain object", R"({"a":1,"b":[true,null]})", {}, {}},
      {"duplicate at top", R"({"a":1,"a":2})", JsonError::DuplicateKey, {}},
      {"duplicate nested", R"({"x":{"a":1,"a":2}})", JsonError::DuplicateKey, {}},
      {"duplicate in array element", R"([{"k":1},{"k":1,"k":2}])", JsonError::DuplicateKey, {}},
      {"same key in sibling objects", R"([{"k":1},{"k":2}])", {}, {}},
      {"byte-order mark", "\xEF\xBB\xBF{}", JsonError::ByteOrderMark, JsonError::ByteOrderMark},
      {"trailing bytes", "{} x", JsonError::Syntax, JsonError::Syntax},
      {"second value", "{}{}", JsonError::Syntax, JsonError::Syntax},
      {"trailing white space", "{}\n\t ", {}, {}},
      {"empty", "", JsonError::Empty, JsonError::Empty},
      {"only blanks", "  \n", JsonError::Empty, JsonError::Empty},
      {"127 levels", nested(127), {}, {}},
      {"128 levels", nested(128), JsonError::TooDeep, JsonError::TooDeep},
      {"cut short", R"({"a":)", JsonError::Syntax, JsonError::Syntax},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text, ReadMode::Record);
    auto f = parse(c.text, ReadMode::Free);
    EXPECT_EQ(r.has_value(), !c.record) << c.name;
    if (!r && c.record) {
      EXPECT_EQ(r.error().kind, *c.record) << c.name;
    }
    EXPECT_EQ(f.has_value(), !c.free) << c.name;
    if (!f && c.free) {
      EXPECT_EQ(f.error().kind, *c.free) << c.name;
    }
  }
}

TEST(StrictReader, FreeValueKeepsTheLastOfARepeatedKey) {
  auto v = parse_free(R"({"a":1,"b":{"c":[1]},"a":{"z":true},"b":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value::parse(R"({"a":{"z":true},"b":2})"));
}

TEST(StrictReader, NumbersKeepTheirKind) {
  auto v = parse(R"([18446744073709551615,-9223372036854775808,1.5,0])");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_EQ((*v)[0].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_unsigned());
}

TEST(StrictReader, ErrorsNeverQuoteTheInput) {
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

TEST(Writers, InvalidUtf8NeverThrowsAndOrderIsKept) {
  Value v = {{"b", std::string("x\xff")}, {"a", 1}};
  std::string out;
  EXPECT_NO_THROW(out = compact(v));
  EXPECT_EQ(out, "{\"a\":1,\"b\":\"x\xEF\xBF\xBD\"}");

  Record r;
  r["zeta"] = 1;
  r["alpha"] = 2.0;
  EXPECT_EQ(compact(r), R"({"zeta":1,"alpha":2.0})");
  EXPECT_EQ(pretty(r), "{\n  \"zeta\": 1,\n  \"alpha\": 2.0\n}");
  EXPECT_EQ(compact(to_record(Value::parse(R"({"b":1,"a":[{"d":1,"c":2}]})"))), R"({"a":[{"c":2,"d":1}],"b":1})");
}

}  // namespace
