// The answer records' decoding and the shared endpoint calls against the fake service.
#include "api/calls.hpp"
#include "auth/me.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_core.hpp"
#include "service.hpp"

using namespace ulvo;
using fake::Answer;

namespace {

// Every instantiation has the same signature, bool(std::string_view), so one table can hold
// pointers for records of different types. The decoded value and the error are both dropped; only
// success counts here.
template <class R>
bool decodes(std::string_view text) {
  return decode_answer<R>(text).has_value();
}

TEST(AnswerDecoding, RecordsFollowTheStrictRules) {
  struct Case {
    const char* name;
    bool (*decode)(std::string_view);
    // Owns its bytes because some rows are concatenated at run time and one holds a NUL in the
    // middle.
    std::string text;
    bool ok;
  };
  // Number rows sit on the edges: 4294967296 is 2^32, one past an unsigned 32-bit value, and 5.0
  // is refused although it is whole. The NUL row passes its length of 6 explicitly; without it the
  // literal would end at "{}" and be a valid body. In the depth rows the outer object counts as a
  // level, so 126 nested arrays make 127 and pass, while 127 make 128 and fail. The array form of
  // Me needs exactly nine elements: eight and ten both fail.
  const std::vector<Case> cases = {
      {"AuthResp {}", decodes<AuthResp>, "{}", true},
      {"AuthResp methods null", decodes<AuthResp>, R"({"methods":null})", false},
      {"AuthResp linked null", decodes<AuthResp>, R"({"linked":null})", false},
      {"AuthResp number negative", decodes<AuthResp>, R"({"number":-1})", false},
      {"AuthResp number too big", decodes<AuthResp>, R"({"number":4294967296})", false},
      {"AuthResp number fraction", decodes<AuthResp>, R"({"number":5.0})", false},
      {"AuthResp repeated key", decodes<AuthResp>, R"({"ticket":"a","ticket":"b"})", false},
      {"AuthResp unknown keys skipped", decodes<AuthResp>, R"({"x":{"y":[1,{}]},"ticket":"t"})", true},
      {"AuthResp trailing bytes", decodes<AuthResp>, "{} x", false},
      {"AuthResp NUL and text after the value", decodes<AuthResp>, std::string("{}\0xyz", 6), false},
      {"Me repeated key inside a skipped member", decodes<Me>, R"({"id":"u1","username":"ann","prefs":{"a":1,"a":2}})", true},
      {"Me repeated member", decodes<Me>, R"({"id":"u1","username":"ann","username":"bob"})", false},
      {"AuthResp white space around", decodes<AuthResp>, " \r\n\t{}\n ", true},
      {"AuthResp empty body", decodes<AuthResp>, "", false},
      {"AuthResp not an object", decodes<AuthResp>, "null", false},
      {"Me minimal", decodes<Me>, R"({"id":"u1","username":"ann"})", true},
      {"Me without username", decodes<Me>, R"({"id":"u1"})", false},
      {"Me role null", decodes<Me>, R"({"id":"u1","username":"ann","role":null})", false},
      {"Me email null", decodes<Me>, R"({"id":"u1","username":"ann","email":null})", true},
      {"Me array form", decodes<Me>, R"(["u1","ann",null,"",false,false,null,null,null])", true},
      {"Me array form, trailing optional missing", decodes<Me>, R"(["u1","ann",null,"",false,false,null,null])", false},
      {"Me array form missing optional", decodes<Me>, R"(["u1","ann"])", false},
      {"Me array form extra element", decodes<Me>, R"(["u1","ann",null,"",false,false,null,null,null,1])", false},
      {"Me invalid UTF-8", decodes<Me>, "{\"id\":\"u\xFF\",\"username\":\"ann\"}", false},
      {"Me 127 levels deep", decodes<Me>,
       R"({"id":"u1","username":"ann","x":)" + std::string(126, '[') + std::string(126, ']') + "}", true},
      {"Me 128 levels deep", decodes<Me>,
       R"({"id":"u1","username":"ann","x":)" + std::string(127, '[') + std::string(127, ']') + "}", false},
      {"pending list", decodes<std::vector<PendingItem>>, R"([{"id":"p1","device":"PC"}])", true},
      {"pending empty", decodes<std::vector<PendingItem>>, "[]", true},
      {"pending without device", decodes<std::vector<PendingItem>>,
       R"([{"id":"p1","device":"PC"},{"id":"p2"}])", false},
      {"pending created fraction", decodes<std::vector<PendingItem>>,
       R"([{"id":"p1","device":"PC","created":1.5}])", false},
      {"pending created exponent", decodes<std::vector<PendingItem>>,
       R"([{"id":"p1","device":"PC","created":1e3}])", false},
      {"pending not a list", decodes<std::vector<PendingItem>>, R"({"id":"p1","device":"PC"})", false},
      {"Salt empty text", decodes<Salt>, R"({"salt":""})", true},
      {"Salt missing", decodes<Salt>, "{}", false},
      {"Codes empty", decodes<Codes>, R"({"codes":[]})", true},
      {"Codes wrong element", decodes<Codes>, R"({"codes":[1]})", false},
      {"Uri", decodes<Uri>, R"({"uri":"otpauth://totp/x"})", true},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const auto& tc : cases) EXPECT_EQ(tc.decode(tc.text), tc.ok) << tc.name;
}

TEST(AnswerDecoding, ValuesLandInTheirMembers) {
  auto auth = decode_answer<AuthResp>("{}");
  ASSERT_TRUE(auth);
  // An empty object must leave each member at its default, so the result equals a
  // value-initialised record.
  EXPECT_EQ(*auth, AuthResp{});

  auto full = decode_answer<AuthResp>(
      R"({"device_id":"d","ticket":"t","pending":"code","number":42,"methods":["email","totp"],"recovery_codes":["a","b"],"linked":true})");
  ASSERT_TRUE(full);
  // The expected record is filled by position, so reordering the members of AuthResp breaks this
  // line even when decoding is unchanged.
  EXPECT_EQ(*full, (AuthResp{"d", "t", "code", 42, {"email", "totp"}, std::vector<std::string>{"a", "b"}, true}));

  auto me = decode_answer<Me>(R"({"id":"u1","username":"ann"})");
  ASSERT_TRUE(me);
  Me want;
  want.id = "u1";
  want.username = "ann";
  EXPECT_EQ(*me, want);

  // In the array form the position picks the member: the third element is the email, the fourth
  // the role, and the fifth, true, is discord. The three closing nulls must give the same state as
  // members that were left out.
  auto arr = decode_answer<Me>(R"(["u1","ann","a@b.c","admin",true,false,null,null,null])");
  ASSERT_TRUE(arr);
  // want still holds the id and username from the object case above, so only the members that
  // differ are set.
  want.email = "a@b.c";
  want.role = "admin";
  want.discord = true;
  EXPECT_EQ(*arr, want);

  // One list mixes both forms: an object, then an array. The first created value, 100000000001,
  // does not fit in 32 bits. The second item stops after four elements, its null created stays
  // unset and its numbers come out empty.
  auto pending = decode_answer<std::vector<PendingItem>>(
      R"([{"id":"p1","device":"PC","created":100000000001,"numbers":[4,7]},["p2","Phone","",null]])");
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (std::vector<PendingItem>{{"p1", "PC", "", 100000000001ull, {4, 7}}, {"p2", "Phone", "", {}, {}}}));
}

TEST(AnswerDecoding, FailureIsTheBadResponseErrorWithoutTheReadersText) {
  // The username is missing, so decoding fails after a recognisable value has been read. Comparing
  // the whole error below proves that this value does not reach the message.
  auto r = decode_answer<Me>(R"({"id":"secret-value"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ApiError{app_error("bad_response", "The server sent something ULVO did not understand."), 502}));
}

// Gives each test its own fake service and a core connected to it, so scripted answers and the
// request log start fresh.
class CallsTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Task<T> t) {
    // Blocks the test thread until the task has finished, which lets the tests call the coroutines
    // like plain functions.
    return c->runtime->block_on(std::move(t));
  }
  static Secret tok() { return Secret(std::string_view("tok")); }

  // Must stay declared before c, whose initialiser takes it; members are destroyed in reverse, so
  // the core reference goes first.
  fake::FakeService fake;
  CoreRef c = fake::test_core(fake);
};

TEST_F(CallsTest, AckAcceptsAnyObjectOrTheEmptyArrayOnly) {
  struct Case {
    Answer answer;
    bool ok;
  };
  // A success status is not enough: the 204 with an empty body fails just like the empty 200. An
  // empty array passes, but an array with one element does not.
  const std::vector<Case> cases = {
      {Answer::text(200, "{}"), true},
      {Answer::text(200, "[]"), true},
      {Answer::text(200, R"({"a":{"b":[1,2]},"c":null})"), true},
      {Answer::text(200, "null"), false},
      {Answer::text(200, "[1]"), false},
      {Answer::text(200, ""), false},
      {Answer::text(204, ""), false},
  };
  for (const auto& tc : cases) {
    fake.script("POST", "/ack", tc.answer);
    auto r = run(api_call_ack(c, ApiRequest{.method = Method::Post, .path = "/ack"}));
    EXPECT_EQ(r.has_value(), tc.ok) << tc.answer.status << " '" << tc.answer.body << "'";
    if (!r) {
      EXPECT_EQ(r.error().error.code, "bad_response");
      // The service answered 200 or 204, yet the caller sees 502, because the status comes from
      // the failed decoding and not from the transport.
      EXPECT_EQ(r.error().status, 502);
    }
  }
}

TEST_F(CallsTest, FreeValueKeepsTheLastOfARepeatedKey) {
  // The later value replaces the earlier one even across types, 1 by an object. The record decoder
  // refuses a repeated member instead. The request sets no method and is still matched as a GET.
  fake.script("GET", "/v", Answer::text(200, R"({"a":1,"a":{"b":true}})"));
  auto r = run(api_call_value(c, ApiRequest{.path = "/v"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json::Value{{"a", {{"b", true}}}}));
}

TEST_F(CallsTest, TypedCallsSendTheirRequests) {
  fake.script("GET", "/me", Answer::json({{"id", "u1"}, {"username", "ann"}, {"avatar", "a.png"}}));
  auto me = run(api_me(c, tok()));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->avatar, "a.png");

  // The ids arrive as b, then a, so the check on the first element fails if the call sorts the
  // list.
  fake.script("GET", "/guard/pending", Answer::json(json::Value::array({{{"id", "b"}, {"device", "B"}}, {{"id", "a"}, {"device", "A"}}})));
  auto pending = run(api_guard_pending(c, tok()));
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].id, "b");

  // The count of 2 covers both calls below, one without a prehash and one with it.
  fake.script("POST", "/security/totp", Answer::json({{"uri", "otpauth://x"}}), 2);
  ASSERT_TRUE(run(api_security_totp(c, tok(), std::nullopt)));
  auto uri = run(api_security_totp(c, tok(), Secret(std::string_view("cHJlaGFzaA=="))));
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->uri, "otpauth://x");

  fake.script("POST", "/security/recovery", Answer::json({{"codes", {"c1", "c2"}}}));
  auto codes = run(api_security_recovery(c, tok(), std::nullopt));
  ASSERT_TRUE(codes);
  EXPECT_EQ(codes->codes, (std::vector<std::string>{"c1", "c2"}));

  fake.script("POST", "/presence", Answer::json(json::Value::object()), 2);
  ASSERT_TRUE(run(api_presence(c, tok(), "online", std::nullopt)));
  ASSERT_TRUE(run(api_presence(c, tok(), "in_game", "g1")));

  struct Seen {
    std::string method, path, body;
  };
  // Expected traffic in the exact order of the calls above; adding or moving a call means editing
  // this list too. Bodies are compared as text, so key order matters: game stands before state. A
  // missing optional leaves its key out instead of sending null, hence "{}".
  std::vector<Seen> want = {
      {"GET", "/me", ""},
      {"GET", "/guard/pending", ""},
      {"POST", "/security/totp", "{}"},
      {"POST", "/security/totp", R"({"prehash":"cHJlaGFzaA=="})"},
      {"POST", "/security/recovery", "{}"},
      {"POST", "/presence", R"({"state":"online"})"},
      {"POST", "/presence", R"({"game":"g1","state":"in_game"})"},
  };
  auto log = fake.log();
  // Has to stop the test on a mismatch, since the loop indexes log by the size of want.
  ASSERT_EQ(log.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(log[i].method, want[i].method);
    EXPECT_EQ(log[i].path, want[i].path);
    EXPECT_EQ(log[i].body, want[i].body);
    EXPECT_EQ(log[i].header("authorization"), "Bearer tok");
    // Holds in both directions: a POST carries a content type even when its body is "{}", and a
    // GET must not have one.
    EXPECT_EQ(log[i].header("content-type").has_value(), want[i].method == "POST");
  }
}

TEST_F(CallsTest, ErrorsPassThroughUnchanged) {
  fake.script("GET", "/me", Answer::error(401, "signed_out", "Please sign in again."));
  auto me = run(api_me(c, tok()));
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error(), (ApiError{app_error("signed_out", "Please sign in again."), 401}));

  // Here the service reports no error, but methods is null, which AuthResp refuses, so the 502
  // arises while decoding the answer.
  fake.script("POST", "/auth/login", Answer::json({{"methods", nullptr}}));
  auto auth = run(api_call_auth(c, ApiRequest{.method = Method::Post, .path = "/auth/login", .body = json::Value::object()}));
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().status, 502);
}

}  // namespace
