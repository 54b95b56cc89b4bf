/*
 * Follows events from emit_event and the senders for single records through the core to a fake app
 * that keeps each name and payload text. Events are handed over through the fake app's queue, so a
 * test drains it before reading them. The checks hold fixed the order within a sending thread, the
 * escaping of payloads, the names that are let through and the exact text of the records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "events.hpp"
#include "fake_app.hpp"
#include "state.hpp"

using namespace ulvo;
using namespace ulvo::test;

namespace {

struct Bench {
  // Must stay declared before the core: members are initialised in declaration order, and the core
  // is built from this pointer.
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  CoreRef c = Core::create(CoreParts{.app = app});

  std::vector<DeliveredEvent> delivered() {
    app->drain();
    return app->events();
  }
};

TEST(Events, FourThreadsKeepTheirOrderAndLoseNothing) {
  Bench b;
  constexpr int kThreads = 4, kEach = 250;
  // Declared after the bench, so an early return from a failed ASSERT joins these threads before
  // the core they emit into is destroyed.
  std::vector<std::jthread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&c = *b.c, t] {
      for (int i = 0; i < kEach; ++i) emit_event(c, "tick", json::Value{{"i", i}, {"t", t}});
    });
  // This thread plays the window thread while the senders run.
  ASSERT_TRUE(b.app->drain_until([&] { return b.app->events().size() >= kThreads * kEach; }));
  // Clearing joins the threads. The wait above accepts 1000 events or more, so the exact count is
  // taken only now, when no sender can add another.
  senders.clear();

  auto events = b.delivered();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
  // next[t] is the number expected next from thread t. Threads may interleave freely, but after 0
  // and 1 from thread 2 its next event must carry 2; a lost, repeated or swapped event breaks the
  // match.
  std::vector<int> next(kThreads, 0);
  for (const auto& e : events) {
    ASSERT_EQ(e.name, "tick");
    auto v = json::parse(e.payload).value();
    int t = v["t"], i = v["i"];
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

TEST(Events, AHostilePayloadArrivesAsValidJsonOfTheSameValue) {
  Bench b;
  std::string text = "q\" b\\ nl\n sep\xE2\x80\xA8 par\xE2\x80\xA9 </script><!-- bad\xFF\xC3 smile\xF0\x9F\x98\x80 nul";
  // Appended on its own because building the string from a literal stops at the first NUL.
  text += '\0';
  json::Value payload = {{"text", text}, {"list", {"</script>", 1.5, nullptr, true}}, {"\xE2\x80\xA8key", 1}};
  emit_event(*b.c, "notice", payload);

  auto events = b.delivered();
  ASSERT_EQ(events.size(), 1u);
  const std::string& wire = events[0].payload;
  // With no raw '<' on the wire, neither "</script>" nor "<!--" can appear in it. The parse below
  // then shows that the escapes still stand for the same characters.
  EXPECT_EQ(wire.find('<'), std::string::npos);
  EXPECT_EQ(wire.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(wire.find("\xE2\x80\xA9"), std::string::npos);

  auto read = json::parse(wire);
  ASSERT_TRUE(read) << wire;
  // Invalid UTF-8 cannot travel; each bad byte becomes U+FFFD and the rest is kept as it was.
  std::string clean = text;
  // FF never occurs in UTF-8 and C3 lacks its continuation byte, so the pair becomes two
  // replacement characters of three bytes each, not one.
  clean.replace(clean.find("\xFF\xC3"), 2, "\xEF\xBF\xBD\xEF\xBF\xBD");
  json::Value expected = payload;
  expected["text"] = clean;
  EXPECT_EQ(*read, expected);
}

TEST(Events, ANameOutsideTheRuleIsDropped) {
  Bench b;
  for (const char* name : {"games", "a-b/c:d_e", "Z9"}) emit_event(*b.c, name, json::Value(1));
  // One name for each way to fail: empty, space, dot, non-ASCII letter, newline, quote, angle
  // bracket and NUL. The last is given its length so that the bytes after "a" are kept.
  for (std::string name : std::initializer_list<std::string>{"", "a b", "a.b", "na\xC3\xAFve", "x\n", "a\"b", "<s>",
                                                             std::string("a\0b", 3)})
    emit_event(*b.c, name, json::Value(2));
  std::vector<std::string> names;
  for (const auto& e : b.delivered()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"games", "a-b/c:d_e", "Z9"}));
}

TEST(Events, NamedSendersWriteTheirRecords) {
  Bench b;
  // JSON has no infinity or NaN, so both are expected as null, the same text an empty eta_s gives
  // in the second record.
  DownloadState d{"g1", "Game", 2, "fetching", 5, 9, std::numeric_limits<double>::infinity(), std::nan(""), false};
  emit_download(*b.c, d);
  d.speed = 1.0;
  d.eta_s.reset();
  d.stage = "done";
  emit_download(*b.c, d);

  VerifyState v;
  v.id = "g1";
  emit_verify(*b.c, v);
  v.stage = "damaged";
  v.bad = {"bin/a.dll"};
  v.missing = {"b.pak", "c.pak"};
  emit_verify(*b.c, v);

  emit_games(*b.c, json::JsonText::raw("[]"));
  emit_guard_pending(*b.c, json::JsonText::raw("[]"));
  emit_event(*b.c, "signed_out", json::JsonText::null());
  // Free values keep their keys in byte order.
  emit_event(*b.c, "notice", json::Value{{"text", "Could not finish."}, {"bad", true}});

  std::vector<DeliveredEvent> expected = {
      {"download",
       R"({"id":"g1","name":"Game","version":2,"stage":"fetching","done_bytes":5,"total_bytes":9,)"
       R"("speed":null,"eta_s":null,"paused":false})"},
      {"download",
       R"({"id":"g1","name":"Game","version":2,"stage":"done","done_bytes":5,"total_bytes":9,)"
       R"("speed":1.0,"eta_s":null,"paused":false})"},
      {"verify",
       R"({"id":"g1","stage":"checking","done_bytes":0,"total_bytes":0,"files_done":0,"files_total":0,)"
       R"("bad":[],"missing":[],"extra":[],"message":""})"},
      {"verify",
       R"({"id":"g1","stage":"damaged","done_bytes":0,"total_bytes":0,"files_done":0,"files_total":0,)"
       R"("bad":["bin/a.dll"],"missing":["b.pak","c.pak"],"extra":[],"message":""})"},
      {"games", "[]"},
      {"guard_pending", "[]"},
      {"signed_out", "null"},
      {"notice", R"({"bad":true,"text":"Could not finish."})"},
  };
  EXPECT_EQ(b.delivered(), expected);
}

}  // namespace
