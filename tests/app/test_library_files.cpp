// The library's list files in the data folder: their exact bytes, their strict and forgiving
// readers, the caps, and writers that meet.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "commands/bodies.hpp"
#include "fake_app.hpp"
#include "games/lists.hpp"
#include "games/writers.hpp"
#include "temp_dir.hpp"

using namespace ulvo;
namespace fs = std::filesystem;

namespace {

class ListFiles : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return data.path() / "ULVO" / name; }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(file(name).parent_path());
    // Binary mode keeps line ends as given, which matters on Windows. The unnamed stream closes at
    // the end of the statement, so the text is on disk before a reader opens the file.
    std::ofstream(file(name), std::ios::binary) << text;
  }
  // The "error: " prefix keeps a failed command from matching an expected JSON text.
  std::string answer(CommandAnswer a) const { return a ? a->text : "error: " + a.error().message; }
  // Returns the payloads of one event name in the order the app holds them, after draining it.
  std::vector<std::string> events(std::string_view name) {
    app->drain();
    std::vector<std::string> out;
    for (const auto& e : app->events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

  // The order matters: the variable needs the folder's path, and the core, built last, must find
  // LOCALAPPDATA already pointing there. On the way out the core reference goes first, while the
  // folder still exists.
  test::TempDir data;
  test::ScopedEnv local{"LOCALAPPDATA", data.path().c_str()};
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CoreRef c = Core::create(CoreParts{.app = app, .clock = clock});
};

TEST_F(ListFiles, AreWrittenPrettyByteForByte) {
  EXPECT_EQ(history_file_text({}), "[]");
  EXPECT_EQ(updates_file_text({}), "[]");
  EXPECT_EQ(played_file_text({}), "{}");
  // Pins the member order, the two-space indent and the missing final line end. Quotes are
  // escaped, é stays as it is, and the largest u32 is written unsigned.
  EXPECT_EQ(history_file_text({{"g1", "One \"1\" é", 2, 100, 5}, {"g2", "Two", 4294967295u, 0, 1'700'000'000}}),
            "[\n"
            "  {\n"
            "    \"game\": \"g1\",\n"
            "    \"name\": \"One \\\"1\\\" é\",\n"
            "    \"version\": 2,\n"
            "    \"bytes\": 100,\n"
            "    \"when\": 5\n"
            "  },\n"
            "  {\n"
            "    \"game\": \"g2\",\n"
            "    \"name\": \"Two\",\n"
            "    \"version\": 4294967295,\n"
            "    \"bytes\": 0,\n"
            "    \"when\": 1700000000\n"
            "  }\n"
            "]");
  // An empty list of notes stays on one line as [], and a tab inside a note is escaped.
  EXPECT_EQ(updates_file_text({{"g1", 2, {"a", "b\tc"}, 9}, {"g2", 0, {}, 0}}),
            "[\n"
            "  {\n"
            "    \"game\": \"g1\",\n"
            "    \"version\": 2,\n"
            "    \"notes\": [\n"
            "      \"a\",\n"
            "      \"b\\tc\"\n"
            "    ],\n"
            "    \"seen\": 9\n"
            "  },\n"
            "  {\n"
            "    \"game\": \"g2\",\n"
            "    \"version\": 0,\n"
            "    \"notes\": [],\n"
            "    \"seen\": 0\n"
            "  }\n"
            "]");
  EXPECT_EQ(played_file_text({{"g1", 5}}), "{\n  \"g1\": 5\n}");
}

TEST_F(ListFiles, WithoutFilesEverythingIsEmpty) {
  EXPECT_EQ(answer(updates_list(c)), "[]");
  EXPECT_EQ(answer(downloads_history(c)), "[]");
  EXPECT_TRUE(load_played().empty());
  // Reading must not create the file it failed to find.
  EXPECT_FALSE(fs::exists(file("history.json")));
}

TEST_F(ListFiles, ReadStrictlyAndAnyFaultReadsAsEmpty) {
  const Hist h{"g1", "One", 2, 100, 5};
  struct Case {
    const char* text;
    std::vector<Hist> history;
  };
  // An entry may be an object, in any key order and with unknown keys, or an array of exactly five
  // values in member order. One bad entry empties the whole list: in the row with {"game":"g2"}
  // the good first entry is lost too.
  const Case cases[] = {
      {R"([{"game":"g1","name":"One","version":2,"bytes":100,"when":5}])", {h}},
      {R"( [["g1","One",2,100,5]] )", {h}},
      {R"([{"when":5,"bytes":100,"version":2,"name":"One","game":"g1","later":[1]}])", {h}},
      {R"([["g1","One",2,100]])", {}},                                          // an array of four values
      {R"([["g1","One",2,100,5,6]])", {}},
      {R"([{"game":"g1","name":"One","version":2,"bytes":100}])", {}},          // no "when"
      {R"([{"game":"g1","name":"One","version":2,"bytes":100,"when":5},{"game":"g2"}])", {}},
      {R"([{"game":"g1","game":"g1","name":"One","version":2,"bytes":100,"when":5}])", {}},
      {R"([{"game":"g1","name":"One","version":2,"bytes":100,"when":5}] x)", {}},  // trailing text
      {R"([{"game":"g1","name":"One","version":2,"bytes":100,"when":-5}])", {}},
      {"\xEF\xBB\xBF[]", {}},
      {R"({"game":"g1"})", {}},
      {"", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    put("history.json", k.text);
    EXPECT_EQ(load_history(), k.history);
    // The command must show the same list as the loader, so a faulty file is answered with "[]"
    // and not with an error.
    EXPECT_EQ(answer(downloads_history(c)), json::compact(serialize_history(k.history)));
  }

  // Both entry forms may stand in the same list.
  put("updates.json", R"([["g1",2,["a"],9],{"game":"g2","version":1,"notes":[],"seen":3}])");
  EXPECT_EQ(load_updates(), (std::vector<Update>{{"g1", 2, {"a"}, 9}, {"g2", 1, {}, 3}}));
  // Null isn't taken as an empty list of notes; it is a fault, and so the file reads as empty.
  put("updates.json", R"([{"game":"g2","version":1,"notes":null,"seen":3}])");
  EXPECT_EQ(answer(updates_list(c)), "[]");

  // In played.json the last of a repeated id counts.
  put("played.json", R"({"g1": 5, "g2": 7, "g1": 9})");
  EXPECT_EQ(load_played(), (PlayedMap{{"g1", 9}, {"g2", 7}}));
  // A negative time, a fraction, a list instead of an object, and a second value after the first.
  for (const char* bad : {R"({"g1": -1})", R"({"g1": 1.5})", R"([["g1", 1]])", R"({"g1": 1} {})"}) {
    put("played.json", bad);
    EXPECT_TRUE(load_played().empty()) << bad;
  }
}

TEST_F(ListFiles, RecordPlayedSetsNowAndReplacesAnUnreadableFile) {
  // A file that can't be parsed counts as empty, so the next write replaces it instead of failing.
  put("played.json", "{not json");
  record_played(*c, "g1");
  EXPECT_EQ(test::read_file(file("played.json")), "{\n  \"g1\": 1700000000\n}");
  clock->advance(std::chrono::seconds(10));
  record_played(*c, "g2");
  clock->advance(std::chrono::seconds(10));
  record_played(*c, "g1");
  // The game g1 was recorded at +0 and +20 seconds and g2 at +10; a later play overwrites the time
  // under the same id.
  EXPECT_EQ(load_played(), (PlayedMap{{"g1", 1'700'000'020}, {"g2", 1'700'000'010}}));
}

TEST_F(ListFiles, HistoryKeepsTheNewestThirtyAndSendsTheFileAsItStands) {
  // One more entry than the cap of 30. The clock moves after each, so the 31st is stamped after 30
  // steps, at 1'700'000'030; the 0 passed in as the time is replaced.
  for (std::uint32_t v = 1; v <= 31; ++v) {
    record_history(*c, {"g1", "One", v, v * 100ull, 0});
    clock->advance(std::chrono::seconds(1));
  }
  const auto list = load_history();
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list.front(), (Hist{"g1", "One", 31, 3100, 1'700'000'030}));  // stamped when recorded
  EXPECT_EQ(list.back().version, 2u);                                      // the first one dropped
  // Each recording sends one event, including the one that pushed out the oldest entry. The
  // payload is the capped list in compact form, though the file itself is pretty.
  const auto sent = events("history");
  ASSERT_EQ(sent.size(), 31u);
  EXPECT_EQ(sent.back(), json::compact(serialize_history(list)));
}

TEST_F(ListFiles, AFailedWriteIsDroppedAndTheEventShowsTheOldList) {
  record_history(*c, {"g1", "One", 1, 10, 0});
  // A folder where the temporary file would go: the write fails, the file stays as it was.
  fs::create_directories(file("history.tmp"));
  record_history(*c, {"g2", "Two", 1, 10, 0});
  EXPECT_EQ(load_history().size(), 1u);
  const auto sent = events("history");
  ASSERT_EQ(sent.size(), 2u);
  // The second event still goes out, but carries the list without g2, so what is shown matches
  // what is on disk.
  EXPECT_EQ(sent[0], sent[1]);
}

TEST_F(ListFiles, WritersThatMeetLoseNoEntry) {
  // Twenty jobs end at once, and twenty refreshes each list a new game.
  constexpr int kWriters = 20;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // The counter is captured by value, since the loop changes it while the threads run. Capturing
    // this is fine because all threads are joined before the test ends.
    threads.emplace_back([this, i] { record_history(*c, {"g" + std::to_string(i), "Game", 1, 1, 0}); });
    threads.emplace_back([this, i] {
      merge_updates(*c, {ApiGame{"u" + std::to_string(i), "Game", 1, 0, {}, true, {}}});
    });
    threads.emplace_back([this, i] { record_played(*c, "p" + std::to_string(i)); });
  }
  // Join before reading, or the counts could be taken while writers are still at work.
  for (auto& t : threads) t.join();
  // Sets count distinct ids, so an entry written twice can't hide a lost one.
  std::set<std::string> history, updates;
  for (const auto& h : load_history()) history.insert(h.game);
  for (const auto& u : load_updates()) updates.insert(u.game);
  // Twenty entries stay below the history cap of 30, so a smaller count means that one writer
  // overwrote another's entry, not that the cap dropped it.
  EXPECT_EQ(history.size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(updates.size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(load_played().size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
