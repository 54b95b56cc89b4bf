// The request path against the fake service over real HTTPS on loopback.
#include "api/request.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_core.hpp"
#include "service.hpp"
#include "sockets.hpp"
#include "temp_dir.hpp"

using namespace ulvo;
using fake::Answer;

namespace {

// These are the client's own sentences, which the tests compare whole: a change of wording in the
// client has to be made here too.
constexpr const char* kTooMany = "Too many attempts. Try again in a moment.";
constexpr const char* kServerProblem = "The ULVO server had a problem. Try again in a moment.";
constexpr const char* kFailed = "The request failed.";
constexpr const char* kUnreachable = "Could not reach ULVO. Check your connection.";
constexpr const char* kTimedOut = "The ULVO server did not answer in time.";
constexpr const char* kTooLarge = "The answer from the server was too large.";
constexpr const char* kBadResponse = "The server sent something ULVO did not understand.";

// Takes the answer by value and hands it back, so a table row can build its answer in one
// expression. The header is appended, so one that the answer already has stays in front of it.
Answer with_header(Answer a, std::string name, std::string value) {
  a.headers.emplace_back(std::move(name), std::move(value));
  return a;
}

// Breaks the answer off early for the two "cut short" rows: a cut 500 still gets its error from
// the status, while a cut 200 becomes bad_response.
Answer cut(Answer a, std::size_t after) {
  a.cut_after = after;
  return a;
}

// Every proxy variable the client could see, cleared for one test.
struct NoProxyEnv {
  // A null value takes the variable out of the environment. Both spellings are listed because
  // names are case-sensitive there, and a proxy set on the machine running the tests would
  // otherwise stand between the client and the fake service.
  test::ScopedEnv v[8] = {{"HTTPS_PROXY", nullptr}, {"https_proxy", nullptr}, {"ALL_PROXY", nullptr},
                          {"all_proxy", nullptr},   {"NO_PROXY", nullptr},    {"no_proxy", nullptr},
                          {"HTTP_PROXY", nullptr},  {"http_proxy", nullptr}};
};

// Members are made in the order they are declared and destroyed in reverse. The proxy variables
// are therefore cleared before the fake and the Core exist, and come back only after both are
// gone, so keep no_proxy first.
class ApiTest : public ::testing::Test {
 protected:
  // Runs the task on the Core's runtime and blocks the test's thread until it has its result, so
  // these tests need no event queue to drain.
  template <class T>
  T run(rt::Task<T> t) {
    return c->runtime->block_on(std::move(t));
  }
  // Sends without a token or a body, so an error seen through it comes from the answer or the
  // connection alone.
  std::expected<json::Value, ApiError> get_value(std::string path) {
    return run(api_call_value(c, ApiRequest{.method = Method::Get, .path = std::move(path)}));
  }
  // Makes a further Core with a client of its own, and so with no connection left over from `c`.
  // It shares the fixture's clock; an empty base means the fake service's own address.
  CoreRef core_with(HttpConfig cfg, std::string base = {}) {
    CoreParts parts{.clock = clock};
    parts.api = fake::test_api(base.empty() ? fake.base() : base, std::move(cfg));
    return Core::create(std::move(parts));
  }

  NoProxyEnv no_proxy;
  fake::FakeService fake;
  // This clock moves only when a test advances it, so the end of a cool-down can be compared for
  // equality, with no tolerance.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CoreRef c = fake::test_core(fake, CoreParts{.clock = clock});
};

// One row: the answer the service gives and the error that must come of it. `status` is the one
// the client reports, which can differ from the one sent: a 200 whose body cannot be read is
// reported as 502.
struct ErrorCase {
  const char* name;
  Answer answer;
  std::string code;
  std::string message;
  std::optional<std::uint64_t> retry_after;
  std::uint16_t status;
  // Differs from retry_after where the wait is missing or out of range. No readable wait gives 60
  // s, 0 gives 1 s and 7200 gives 3600 s, while the error still carries nothing, 0 and 7200.
  std::optional<std::uint64_t> cooldown_s;  // none: no cool-down started
};

TEST_F(ApiTest, FailedAnswersMapToTheirErrorsAndA429StartsTheCooldown) {
  // The rows also fix the order of sources. A whole number in the body wins over the header (5
  // over 12), but a fraction or a string in the body is passed over and the header's 12 counts. A
  // wait in an answer other than a 429, such as the 9 of the 403, reaches the error yet starts no
  // cool-down.
  const std::vector<ErrorCase> cases = {
      {"429 without body or header", Answer::text(429, ""), "error", kTooMany, {}, 429, 60},
      {"429 with body retry_after 0", Answer::json({{"retry_after", 0}}, 429), "error", kTooMany, 0, 429, 1},
      {"429 with header 7200", with_header(Answer::text(429, ""), "Retry-After", "7200"), "error", kTooMany, 7200, 429, 3600},
      {"429 with header +30", with_header(Answer::text(429, ""), "retry-after", "+30"), "error", kTooMany, 30, 429, 30},
      {"429 with an HTTP date", with_header(Answer::text(429, ""), "retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"),
       "error", kTooMany, {}, 429, 60},
      {"429 with a negative header", with_header(Answer::text(429, ""), "retry-after", "-5"), "error", kTooMany, {}, 429, 60},
      {"429 body fraction ignored for header",
       with_header(Answer::json({{"retry_after", 30.5}}, 429), "retry-after", "12"), "error", kTooMany, 12, 429, 12},
      {"429 body string ignored for header",
       with_header(Answer::json({{"retry_after", "30"}}, 429), "retry-after", "12"), "error", kTooMany, 12, 429, 12},
      {"429 body wins over header", with_header(Answer::json({{"retry_after", 5}}, 429), "retry-after", "12"),
       "error", kTooMany, 5, 429, 5},
      {"503 with code only", Answer::json({{"error", "maintenance"}}, 503), "maintenance", kServerProblem, {}, 503, {}},
      {"404 plain text", Answer::text(404, "no such page"), "error", kFailed, {}, 404, {}},
      {"401 empty", Answer::text(401, ""), "error", "Sign in required.", {}, 401, {}},
      {"empty code and message", Answer::json({{"error", ""}, {"message", ""}}, 400), "", kFailed, {}, 400, {}},
      {"the service's own words", Answer::json({{"error", "banned"}, {"message", "You are banned."}, {"retry_after", 9}}, 403),
       "banned", "You are banned.", 9, 403, {}},
      {"a long message with line breaks and bidirectional overrides",
       Answer::json({{"error", "locked"},
                     {"message", "Your account\u202E is\u2066 locked.\r\n\x1b[31m" + std::string(10'000, 'z')}}, 403),
       "locked", "Your account is locked. [31m" + std::string(kShownMessageLimit - 29, 'z') + "\u2026", {}, 403, {}},
      {"a message of controls only", Answer::json({{"message", "\u202E\n\u0085"}}, 400), "error", kFailed, {}, 400, {}},
      {"500 cut short", cut(Answer::json({{"error", "x"}, {"message", "y"}}, 500), 5), "error", kServerProblem, {}, 500, {}},
      {"200 cut short", cut(Answer::json({{"pad", std::string(4000, 'x')}}), 100), "bad_response", kBadResponse, {}, 502, {}},
      {"200 not JSON", Answer::text(200, "<html>"), "bad_response", kBadResponse, {}, 502, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The rows share one Core, so the cool-down of an earlier 429 would still be set when a later
    // row expects none.
    c->api.blocked_until->set(std::nullopt);
    fake.script("GET", "/probe", tc.answer);
    auto r = get_value("/probe");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.code, tc.code);
    // For the long message, "Your account is locked. [31m" takes 28 characters, then come
    // kShownMessageLimit - 29 of the z's and one ellipsis, which is the limit exactly. The line
    // break became a space; the override, the isolate and the escape character left nothing
    // behind.
    EXPECT_EQ(r.error().error.message, tc.message);
    EXPECT_EQ(r.error().error.retry_after, tc.retry_after);
    EXPECT_EQ(r.error().status, tc.status);
    auto until = c->api.blocked_until->copy();
    if (tc.cooldown_s) {
      ASSERT_TRUE(until);
      EXPECT_EQ(*until, clock->steady + std::chrono::seconds(*tc.cooldown_s));
    } else {
      EXPECT_FALSE(until);
    }
  }
}

// Runs of white space become one space and the ends are trimmed, while control and direction
// characters vanish without leaving a space. Other letters and signs outside ASCII stay.
TEST(ShownMessage, KeepsASentenceAndNothingThatCouldDisguiseIt) {
  const std::string exactly(kShownMessageLimit, 'x');
  // The ellipsis counts towards the limit: one character too many leaves limit - 1 of the text
  // plus the ellipsis. In the " tail" row the cut falls just after the space, which is dropped, so
  // the result is one shorter than the limit. Text that is not UTF-8 gives an empty string, not a
  // repaired one.
  const std::pair<std::string, std::string> cases[] = {
      {"Try again later.", "Try again later."},
      {"  two\tparts\n\nover lines  ", "two parts over lines"},
      {"right\u202Eto\u202Cleft \u2067isolated\u2069 \u200Fmarked\u061C", "righttoleft isolated marked"},
      {"bell\x07 escape\x1b delete\x7f c1\u0085\u009B", "bell escape delete c1"},
      {"ünïcödé stays ✓", "ünïcödé stays ✓"},
      {exactly, exactly},
      {exactly + "y", std::string(kShownMessageLimit - 1, 'x') + "\u2026"},
      {std::string(kShownMessageLimit - 2, 'x') + " tail", std::string(kShownMessageLimit - 2, 'x') + "\u2026"},
      {std::string(400, '\xC3') , ""},  // not UTF-8
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shown_message(in), want) << in.substr(0, 40);
}

// One leading plus is accepted and nothing is trimmed. The largest 64-bit number is still read,
// and one more gives no wait at all instead of wrapping round to a small one.
TEST(ErrorFromResponse, ReadsOnlyAPlainDecimalHeaderWait) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"30", 30},   {"+30", 30},  {" 30", {}},  {"30 ", {}},   {"+", {}},     {"-1", {}},
      {"3 0", {}},  {"30s", {}},  {"", {}},     {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", {}}, {"3\x7F", {}},
  };
  for (const auto& [value, want] : cases) {
    HttpAnswer a;
    a.status = 429;
    // The names differ in case on purpose: a lookup that minded case could pick the 99. An
    // unreadable first value must also give none, not fall through to the second header.
    a.headers = {{"Retry-After", value}, {"retry-after", "99"}};  // only the first counts
    EXPECT_EQ(error_from_response(a).error.retry_after, want) << "'" << value << "'";
  }
}

// The newest 429 decides, not the longest wait. The first ends the cool-down at 3600 s; the second
// comes 10 s later, asks for 5 s and so moves the end forward to 15 s after the start.
TEST_F(ApiTest, LaterCooldownReplacesALongerOneAndCommandsStillSend) {
  fake.script("GET", "/probe", with_header(Answer::text(429, ""), "retry-after", "3600"));
  ASSERT_FALSE(get_value("/probe"));
  EXPECT_EQ(*c->api.blocked_until->copy(), clock->steady + std::chrono::seconds(3600));

  clock->advance(std::chrono::seconds(10));
  // A command's request goes out at once even while the cool-down runs.
  fake.script("GET", "/probe", Answer::json({{"retry_after", 5}}, 429));
  ASSERT_FALSE(get_value("/probe"));
  // Two requests at the service show that the second one was sent, not answered from the running
  // cool-down.
  EXPECT_EQ(fake.requests("GET", "/probe").size(), 2u);
  EXPECT_EQ(*c->api.blocked_until->copy(), clock->steady + std::chrono::seconds(5));
}

// A clock that stands still where the test puts it and counts how often it is read.
class CountingClock final : public Clock {
 public:
  // The method is const, hence the mutable counter. It is atomic because the wait runs on the
  // Core's runtime while the test's thread reads the count.
  std::chrono::steady_clock::time_point steady_now() const override {
    ++reads;
    return steady;
  }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  int local_minutes() const override { return 0; }
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};
  mutable std::atomic<int> reads{0};
};

// The wait is measured on the clock seam (far from the machine's own steady clock, so a wait
// taken from that one would run into the watchdog), read once, and sleeps out what is left.
TEST_F(ApiTest, WaitCooldownWaitsOutWhatIsLeftOnTheClock) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> left;  // none: no cool-down set
    // How often the wait itself may read the clock. With no cool-down set there is nothing to
    // compare, so it must not read it at all.
    int reads;
  };
  const Case cases[] = {
      {"none set", std::nullopt, 0},
      {"passed", -31'000ms, 1},
      {"ends now", 0ms, 1},
      {"150 ms left", 150ms, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto counting = std::make_shared<CountingClock>();
    CoreRef k = fake::test_core(fake, CoreParts{.clock = counting});
    if (tc.left) k->api.blocked_until->set(counting->steady + *tc.left);
    // Shared with the callback, because a failed ASSERT leaves this function while the task may
    // still be running and will set the promise later.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    const int reads_before = counting->reads.load();  // Core reads it once as it is made
    const auto start = std::chrono::steady_clock::now();
    // Nothing moves the counting clock during the wait. A wait that kept asking it whether the
    // time had come would never end, so the wait has to work out what is left once and then sleep
    // that long in real time.
    k->runtime->spawn<void>(wait_cooldown(k), [done](std::expected<void, std::exception_ptr>) { done->set_value(); });
    ASSERT_EQ(finished.wait_for(60s), std::future_status::ready) << "the wait did not use the clock seam";
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(counting->reads.load() - reads_before, tc.reads);
    // A sleep never ends early: what was left on the clock was waited out.
    if (tc.left && *tc.left > 0ms) {
      // Only the lower bound is checked, as a busy machine may wake the sleeper late.
      EXPECT_GE(waited, *tc.left);
    }
  }
}

TEST_F(ApiTest, AnswerLimitHoldsAnnouncedOrNot) {
  // Spaces after the object keep the body valid JSON at exactly kAnswerLimit bytes, so a row can
  // fail only because of its size.
  const std::string at_limit = "{}" + std::string(kAnswerLimit - 2, ' ');
  const std::string over = at_limit + " ";
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
  };
  // Sends the same body without saying its length beforehand, so the client has to keep the limit
  // by counting what arrives.
  auto unannounced = [](Answer a) {
    a.unannounced = true;
    return a;
  };
  const std::vector<Case> cases = {
      {"announced at the limit", Answer::text(200, at_limit, "application/json"), true},
      {"announced one over", Answer::text(200, over, "application/json"), false},
      {"unannounced at the limit", unannounced(Answer::text(200, at_limit, "application/json")), true},
      {"unannounced one over", unannounced(Answer::text(200, over, "application/json")), false},
      {"error answer one over", unannounced(Answer::text(500, over, "application/json")), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake.script("GET", "/big", tc.answer);
    // The request names no method and goes out as a GET, which is what the script answers.
    auto r = run(api_call_ack(c, ApiRequest{.path = "/big"}));
    if (tc.ok) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      // Status 0 marks a failure without a usable answer. It holds for the oversized 500 too,
      // which is reported as too large and not as a server problem.
      EXPECT_EQ(r.error(), (ApiError{app_error("network", kTooLarge), 0}));
    }
  }
  // An oversized 429 still asks us to slow down.
  EXPECT_FALSE(c->api.blocked_until->copy());
  // The error is the one about size, yet the cool-down is the header's 7 s: the headers count even
  // when the body is refused.
  fake.script("GET", "/big", with_header(unannounced(Answer::text(429, over, "application/json")), "retry-after", "7"));
  EXPECT_EQ(run(api_call_ack(c, ApiRequest{.path = "/big"})).error().error.message, kTooLarge);
  EXPECT_EQ(c->api.blocked_until->copy(), clock->steady + std::chrono::seconds(7));
}

TEST_F(ApiTest, EachRequestNamesItsOwnLimit) {
  // A picture or manifest read asks for more than the default, a small answer may ask for less.
  constexpr std::uint64_t kPicture = 8 * 1024 * 1024;
  const std::string over_default(kAnswerLimit + 1, 'x');
  const std::string at_picture(kPicture, 'x');
  struct Case {
    const char* name;
    std::string body;
    bool unannounced;
    // In bytes and inclusive: with a limit of 10, the ten digits pass and the eleven characters of
    // the last row do not.
    std::uint64_t limit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"over the default under the default", over_default, false, kAnswerLimit, false},
      {"over the default under a larger limit", over_default, false, kPicture, true},
      {"announced at the larger limit", at_picture, false, kPicture, true},
      {"announced one over the larger limit", at_picture + "x", false, kPicture, false},
      {"unannounced one over the larger limit", at_picture + "x", true, kPicture, false},
      {"small limit, announced at it", "0123456789", false, 10, true},
      {"small limit, unannounced one over", "0123456789a", true, 10, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer a = Answer::text(200, tc.body, "application/octet-stream");
    a.unannounced = tc.unannounced;
    fake.script("GET", "/blob", a);
    ApiRequest req{.path = "/blob", .limit = tc.limit};
    // This call hands back the body as it came, without reading it as JSON, so plain filler can
    // stand for a picture.
    auto body = run(api_fetch_body(c, std::move(req)));
    if (tc.ok) {
      ASSERT_TRUE(body);
      EXPECT_EQ(*body, tc.body);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error(), (ApiError{app_error("network", kTooLarge), 0}));
    }
  }
}

TEST_F(ApiTest, RequestGoesOutAsSpecified) {
  fake.script("POST", "/a%20b/x%2Fy", Answer::json({{"ok", true}}));
  json::Value body = {{"b", "\xC3\xA9"}, {"a", 1}};
  // The space in the path is escaped on sending, while the %2F that escape_segment made is left
  // alone and does not become %252F. The query stays as written and the base puts /v1 in front,
  // which gives /v1/a%20b/x%2Fy?q=1.
  auto r = run(api_call_value(c, ApiRequest{.method = Method::Post,
                                            .path = "/a b/" + escape_segment("x/y") + "?q=1",
                                            .token = Secret(std::string_view("tok-1")),
                                            .body = body}));
  ASSERT_TRUE(r) << r.error().error.message;
  EXPECT_EQ(*r, (json::Value{{"ok", true}}));

  auto seen = fake.log();
  ASSERT_EQ(seen.size(), 1u);
  const auto& q = seen[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/v1/a%20b/x%2Fy?q=1");
  EXPECT_EQ(q.header("user-agent"), "ULVO/0.1.0");
  EXPECT_EQ(q.header("accept"), "*/*");
  EXPECT_EQ(q.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(q.header("content-type"), "application/json");
  EXPECT_FALSE(q.header("accept-encoding"));
  // The body was built with b before a and goes out with its keys sorted and without spaces. The
  // accented letter travels as its two UTF-8 bytes, not as an escape.
  EXPECT_EQ(q.body, "{\"a\":1,\"b\":\"\xC3\xA9\"}");

  // Every method goes out as named, with a body or without; without a body or a token, neither
  // header is sent.
  struct Case {
    Method method;
    const char* text;
    bool with_body;
  };
  const std::vector<Case> cases = {
      {Method::Get, "GET", false},     {Method::Delete, "DELETE", false}, {Method::Patch, "PATCH", false},
      {Method::Post, "POST", false},   {Method::Delete, "DELETE", true},  {Method::Patch, "PATCH", true},
      {Method::Post, "POST", true},    {Method::Get, "GET", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.text) + (tc.with_body ? " with a body" : ""));
    // The fake never reads a GET's body, which spoils its connection: each case gets its own.
    auto fresh = core_with(fake::test_http_config());
    // Empties the log so that the size check below sees this case's request alone.
    fake.clear_log();
    fake.script(tc.text, "/plain", Answer::json(json::Value::object()));
    ApiRequest req{.method = tc.method, .path = "/plain"};
    if (tc.with_body) req.body = json::Value{{"k", 1}};
    ASSERT_TRUE(fresh->runtime->block_on(api_call_ack(fresh, std::move(req))));
    auto plain = fake.log();
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].method, tc.text);
    EXPECT_EQ(plain[0].header("content-type").has_value(), tc.with_body);
    EXPECT_FALSE(plain[0].header("authorization"));
    if (tc.with_body) {
      // {"k":1} is seven bytes long. For a GET this header is the only check of the body, because
      // the fake does not read it.
      EXPECT_EQ(plain[0].header("content-length"), "7");
      if (tc.method != Method::Get) {
        EXPECT_EQ(plain[0].body, R"({"k":1})");
      }
    } else {
      EXPECT_EQ(plain[0].body, "");
    }
  }
}

TEST_F(ApiTest, TokenThatCouldBreakAHeaderIsNeverSent) {
  // The length 4 is given because the literal would otherwise end at its zero byte and test
  // nothing but "to". A line break inside a token would end the header and let the rest, like
  // x-evil, pass for a header of its own.
  for (std::string bad : {std::string("tok\r\nx-evil: 1"), std::string("tok\n"), std::string("to\0k", 4),
                          std::string("tok\x7F")}) {
    auto r = run(api_call_ack(c, ApiRequest{.path = "/me", .token = Secret(std::string_view(bad))}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ApiError{app_error("network", kUnreachable), 0}));
  }
  // The tokens are refused before anything is sent: not even a request without the token reaches
  // the service.
  EXPECT_TRUE(fake.log().empty());
}

TEST_F(ApiTest, ConnectionsAreReusedAcrossRequests) {
  fake.script("GET", "/one", Answer::json(json::Value::object()), 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get_value("/one"));
  auto seen = fake.requests("GET", "/one");
  ASSERT_EQ(seen.size(), 3u);
  // The remote port is the client's end of the connection, so the same port means the same
  // connection.
  EXPECT_EQ(seen[1].remote_port, seen[0].remote_port);
  EXPECT_EQ(seen[2].remote_port, seen[0].remote_port);
}

TEST_F(ApiTest, ManyThreadsSendAtOnceOverTheSharedClient) {
  // The approvals loop, the presence loop and commands send side by side: 200 requests from 16
  // threads at once, each answered with its own body, over real connections (ASan watches).
  fake.route("GET", "/echo/([0-9]+)", [](const fake::Request&, const std::smatch& m, fake::FakeService&) {
    return Answer::json({{"n", std::stoi(m[1])}});
  });
  // 200 / 16 is 12 in whole numbers; one more makes 13 for each thread and 208 requests in all, so
  // at least 200 go out.
  constexpr int kThreads = 16, kEach = 200 / kThreads + 1;
  std::atomic<int> right{0}, wrong{0};
  // Holds each thread until all 16 have arrived, so that the requests really overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        // i stays below 1000, so no two requests share a number, and an answer delivered to the
        // wrong caller is counted as wrong.
        const int n = t * 1000 + i;
        ApiRequest req{.path = "/echo/" + std::to_string(n)};
        auto r = c->runtime->block_on(api_call_value(c, std::move(req)));
        (r && *r == json::Value{{"n", n}} ? right : wrong).fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(right.load(), kThreads * kEach);
  // Connections are still kept: far fewer than one per request.
  std::set<int> ports;
  // A port stands for a connection here too: the 208 requests must use fewer than 104 of them.
  for (const auto& r : fake.log()) ports.insert(r.remote_port);
  EXPECT_LT(ports.size(), static_cast<std::size_t>(kThreads * kEach / 2));
}

TEST_F(ApiTest, RedirectsFollowTenHopsOverHttpsOnly) {
  const auto base = fake.base();
  // Each hop redirects to the next lower number and 0 answers, so /hop/N takes N redirects and N +
  // 1 requests.
  fake.route("GET", "/hop/([0-9]+)", [base](const fake::Request&, const std::smatch& m, fake::FakeService&) {
    const int left = std::stoi(m[1]);
    if (left == 0) return Answer::json({{"arrived", true}});
    auto a = Answer::text(302, "");
    a.headers.emplace_back("location", base + "/hop/" + std::to_string(left - 1));
    return a;
  });
  EXPECT_TRUE(get_value("/hop/10"));
  // One redirect past the limit ends as a network failure with status 0; the 302 itself is not
  // handed to the caller.
  auto eleven = get_value("/hop/11");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error(), (ApiError{app_error("network", kUnreachable), 0}));

  auto plain = Answer::text(302, "");
  plain.headers.emplace_back("location", "http://127.0.0.1:" + std::to_string(fake.port()) + "/v1/hop/0");
  fake.script("GET", "/downgrade", plain);
  auto down = get_value("/downgrade");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().error.code, "network");
}

TEST_F(ApiTest, TimeoutsAndRefusedConnectionsAreNetworkFailures) {
  HttpConfig quick = fake::test_http_config();
  // The two limits are kept apart, and both short, so that the stalled handshake and the late
  // headers each end their request within a second.
  quick.connect_timeout = std::chrono::milliseconds(300);
  quick.request_timeout = std::chrono::milliseconds(600);

  fake::StallServer stall;  // accepts, never answers the TLS handshake
  auto stalled = core_with(quick, "https://127.0.0.1:" + std::to_string(stall.port()) + "/v1");
  auto r1 = stalled->runtime->block_on(api_call_ack(stalled, ApiRequest{.path = "/x"}));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), (ApiError{app_error("network", kTimedOut), 0}));
  EXPECT_GE(stall.accepted(), 1);  // connected: it was the handshake that stalled

  auto slow = Answer::json(json::Value::object());
  slow.delay = std::chrono::seconds(3);  // headers later than the whole-request time-out
  fake.script("GET", "/slow", slow);
  // A Core of its own, because the short limits belong to the client and the fixture's Core was
  // not made with them.
  auto quick_core = core_with(quick);
  auto r2 = quick_core->runtime->block_on(api_call_ack(quick_core, ApiRequest{.path = "/slow"}));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), (ApiError{app_error("network", kTimedOut), 0}));

  // Takes a port that was just in use and is closed again, so that nothing listens there: the
  // connection is refused at once, which must read as unreachable and not as a time-out.
  int closed_port = 0;
  {
    fake::StallServer gone;
    closed_port = gone.port();
  }
  auto refused = core_with(quick, "https://127.0.0.1:" + std::to_string(closed_port) + "/v1");
  auto r3 = refused->runtime->block_on(api_call_ack(refused, ApiRequest{.path = "/x"}));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), (ApiError{app_error("network", kUnreachable), 0}));
}

TEST_F(ApiTest, OnlyOurOwnRootsAreTrusted) {
  test::TempDir dir;
  const auto ca_file = dir / "ca.pem";
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before a client could read it.
  std::ofstream(ca_file) << fake::FakeService::ca_pem();
  // OpenSSL's default lookup reads these two variables. With the fake's authority in both, a
  // client that loaded the system's roots as well would accept the fake, and the request below
  // would succeed.
  test::ScopedEnv cert_file("SSL_CERT_FILE", ca_file.c_str());
  test::ScopedEnv cert_dir("SSL_CERT_DIR", dir.path().c_str());

  HttpConfig builtin = fake::test_http_config();
  // Replaces the roots of the test configuration, under which the fake is accepted.
  builtin.roots_pem = std::string(builtin_roots());
  auto strict = core_with(builtin);
  auto r = strict->runtime->block_on(api_call_value(strict, ApiRequest{.path = "/pow"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ApiError{app_error("network", kUnreachable), 0}));
  // The handshake fails before a request is written, so the service has nothing to log.
  EXPECT_TRUE(fake.log().empty());

  // The built-in list is Debian's, whole.
  std::string_view roots = builtin_roots();
  std::size_t certs = 0;
  for (auto at = roots.find("BEGIN CERTIFICATE"); at != std::string_view::npos; at = roots.find("BEGIN CERTIFICATE", at + 1))
    ++certs;
  EXPECT_GT(certs, 100u);
}

TEST(HttpClientSetUp, AFailureNamesTheClientAndItsReason) {
  const std::string builtin(builtin_roots());
  // Has the frame of a certificate with something else inside, so finding the BEGIN and END lines
  // is not enough to accept it.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Roots added to the built-in ones are read as closely as roots given alone.
  for (std::string roots : {std::string(), std::string("not a certificate"), broken, builtin + "\n" + broken,
                            builtin + "\nnot a certificate\n"}) {
    SCOPED_TRACE(roots.substr(0, 40));
    HttpConfig cfg;
    cfg.roots_pem = roots;
    auto client = HttpClient::create(cfg);
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().message.starts_with("http client: the trusted root certificates cannot be read: "))
        << client.error().message;
    // There must be text after the fixed prefix, so that the message gives a reason.
    EXPECT_GT(client.error().message.size(), std::string_view("http client: the trusted root certificates cannot be read: ").size());
  }
  for (std::string roots : {builtin, builtin + "\n", builtin + "\n" + fake::FakeService::ca_pem()}) {
    HttpConfig cfg;
    cfg.roots_pem = roots;
    EXPECT_TRUE(HttpClient::create(cfg));
  }
  EXPECT_TRUE(HttpClient::create(shared_http_config()));
}

// The set-up step takes the built-in roots as read: every certificate of them must be.
TEST(HttpClientSetUp, EveryBuiltInRootReads) {
  const std::string_view roots = builtin_roots();
  // Counts the certificates by their opening lines in the text, independently of OpenSSL, to hold
  // against the number it manages to read.
  std::size_t blocks = 0;
  for (auto at = roots.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = roots.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++blocks;
  // The BIO reads straight from the string's memory without copying it. The length is passed
  // because a string_view need not end in a zero byte.
  BIO* bio = BIO_new_mem_buf(roots.data(), static_cast<int>(roots.size()));
  ASSERT_NE(bio, nullptr);
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  // Freed before the check below, which leaves the function when it fails; the list does not need
  // the BIO any more.
  BIO_free(bio);
  ASSERT_NE(infos, nullptr);
  std::size_t certs = 0;
  // An entry of the list may hold a key or a revocation list instead, so only those with a
  // certificate count.
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
    if (sk_X509_INFO_value(infos, i)->x509) ++certs;
  // Frees the entries together with the list, before the checks.
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  EXPECT_GT(blocks, 100u);
  EXPECT_EQ(certs, blocks);
}

TEST_F(ApiTest, TestRootsFromTheEnvironmentAreAddedInDevBuilds) {
#if defined(ULVO_TEST_ROOTS) && ULVO_TEST_ROOTS
  test::TempDir dir;
  const auto ca_file = dir / "ca.pem";
  std::ofstream(ca_file) << fake::FakeService::ca_pem();
  // The name is used twice: the macro decides whether the build looks at the variable, and the
  // variable names the file. It is set before the configuration is made.
  test::ScopedEnv roots("ULVO_TEST_ROOTS", ca_file.c_str());
  auto dev = core_with(shared_http_config());
  fake.script("GET", "/me", Answer::json(json::Value::object()));
  // The request can succeed only if the file's authority was added, since the built-in roots alone
  // refuse the fake.
  EXPECT_TRUE(dev->runtime->block_on(api_call_ack(dev, ApiRequest{.path = "/me"})));
#else
  GTEST_SKIP() << "built without ULVO_TEST_ROOTS";
#endif
}

TEST_F(ApiTest, ProxyFromTheEnvironmentIsUsedAndNoProxyBypassesIt) {
  fake::ConnectProxy proxy;
  const std::string target = "127.0.0.1:" + std::to_string(fake.port());
  struct Case {
    const char* proxy_var;
    const char* no_proxy_var;
    bool through_proxy;
  };
  const std::vector<Case> cases = {
      {"HTTPS_PROXY", nullptr, true}, {"https_proxy", nullptr, true},     {"ALL_PROXY", nullptr, true},
      {"all_proxy", nullptr, true},   {"HTTPS_PROXY", "NO_PROXY", false}, {"https_proxy", "no_proxy", false},
  };
  // Counts the tunnels expected so far. It reaches 4 with the first four rows and must stay 4
  // through the last two, so a bypass that still went through the proxy would show.
  std::size_t tunnels = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.proxy_var) + " " + (tc.no_proxy_var ? tc.no_proxy_var : "-"));
    test::ScopedEnv p(tc.proxy_var, proxy.url().c_str());
    std::optional<test::ScopedEnv> np;
    // The proxy variable stays set next to this one, so the row shows that the exception wins over
    // the proxy.
    if (tc.no_proxy_var) np.emplace(tc.no_proxy_var, "127.0.0.1");
    auto fresh = core_with(fake::test_http_config());  // no pooled connection to reuse
    fake.script("GET", "/via", Answer::json(json::Value::object()));
    ASSERT_TRUE(fresh->runtime->block_on(api_call_ack(fresh, ApiRequest{.path = "/via"})));
    if (tc.through_proxy) ++tunnels;
    ASSERT_EQ(proxy.targets().size(), tunnels);
    if (tc.through_proxy) {
      EXPECT_EQ(proxy.targets().back(), target);
    }
  }
}

// The scheme has to be lower-case https at the very start; a space before it or capitals lead to
// the default. A value that is not UTF-8, or that is nothing but slashes, falls back the same way,
// without an error.
TEST(ApiBase, TakesAnHttpsValueWithoutTrailingSlashesElseTheDefault) {
  const std::string dflt(kDefaultApiBase);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"https://api.example.test/v1///", "https://api.example.test/v1"},
      {"https://127.0.0.1:8443/v1", "https://127.0.0.1:8443/v1"},
      {"///", dflt},
      {"http://api.example.test/v1", dflt},
      {"HTTPS://api.example.test/v1", dflt},
      {" https://api.example.test/v1", dflt},
      {"", dflt},
      {"https://\xFF\xFE/v1", dflt},
      {nullptr, dflt},
  };
  for (const auto& [value, want] : cases) {
    test::ScopedEnv env("ULVO_API", value);
    EXPECT_EQ(api_base(), want) << (value ? value : "(unset)");
  }
  EXPECT_TRUE(dflt.starts_with("https://") && dflt.ends_with("/v1"));
}

// Stricter than URLs require: the dot and the tilde are escaped as well. Each byte is escaped by
// itself, so one accented letter gives two escapes. The percent sign is escaped too, so a segment
// must go through this only once.
TEST(EscapeSegment, KeepsLettersDigitsUnderscoreHyphenOnly) {
  EXPECT_EQ(escape_segment("Game_01-x"), "Game_01-x");
  EXPECT_EQ(escape_segment("a.b c"), "a%2Eb%20c");
  EXPECT_EQ(escape_segment("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(escape_segment("~/%"), "%7E%2F%25");
  EXPECT_EQ(escape_segment(""), "");
}

}  // namespace
