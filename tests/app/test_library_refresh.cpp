// The library against the fake service over HTTPS: the games list and its cache, the patch
// notes, the repair marks from a quick look at installed games, and the library loop.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "accounts.hpp"
#include "games/library.hpp"
#include "games/lists.hpp"
#include "games/writers.hpp"
#include "library.hpp"
#include "library_pc.hpp"
#include "services.hpp"

using namespace ulvo;
using namespace std::chrono_literals;
using fake::ListedGame;
using fake::ListForm;
namespace fs = std::filesystem;

namespace {

// Runs the library code against a fake service and looks at what a refresh can touch: the answer
// to the caller, the events sent to the page, updates.json on disk and the set of repair marks.
// Most tests set the service's list, call games_list or games_refresh on the fixture's PC, then
// compare those results. The number of GET /games requests tells an answer from the cache apart
// from a fetched one. The last two tests start the background loop, once directly and once through
// a sign-in, and wait for its events instead of calling a command.
const json::Value kSignedOutError = {{"code", "signed_out"}, {"message", "Sign in to continue."}};
// Size and content fail with different codes. A valid list that is one byte too long must give
// this error, while kBadResponse is for a body of acceptable size that is not a list of games.
const json::Value kTooLarge = {{"code", "network"}, {"message", "The answer from the server was too large."}};
const json::Value kBadResponse = {{"code", "bad_response"},
                                  {"message", "The server sent something ULVO did not understand."}};

// The contents depend only on the id, so installing the same game again restores exactly the same
// files. At 300 bytes, a.pak is larger than one 128-byte chunk, and the tests damage it by
// shortening it.
fake::SignedGame small_game(const std::string& id, std::uint32_t version = 1) {
  return fake::make_signed_game({.game = id,
                                 .name = "Game " + id,
                                 .version = version,
                                 .files = {{"bin/game.exe", "MZ program of " + id}, {"data/a.pak", std::string(300, 'a')}},
                                 .chunk_size = 128});
}

// Members are built from top to bottom and destroyed in reverse. The folder guard therefore comes
// first and outlives everything else, and pc comes last so that it is gone before the fakes it was
// given references to.
class Library : public ::testing::Test {
 protected:
  // Counts since the fixture was built, across every PC that talks to this fake, so the tests
  // compare running totals.
  std::size_t list_requests() const { return fake.requests("GET", "/games").size(); }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : pc.app->events()) out.push_back(e.name);
    return out;
  }
  std::set<std::string> marks() const { return pc.c->needs_repair.copy(); }
  // The rows by id.
  std::map<std::string, json::Value> rows(const json::Value& list) const {
    std::map<std::string, json::Value> out;
    // A repeated id keeps only its last row, so a test that cares about duplicates has to walk the
    // array itself.
    for (const auto& r : list) out[r["id"].get<std::string>()] = r;
    return out;
  }
  test::Answer refresh() { return pc.call("games_refresh"); }

  test::DataFolderGuard folder;
  fake::FakeService fake;
  fake::FakeAuth auth{fake};
  fake::FakeLibrary library{fake, &auth};
  test::LibraryPc pc{fake, auth};
};

TEST_F(Library, SignedOutTheFirstListRejectsAndSendsNothing) {
  test::Pc stranger(fake);  // no device key: nobody is signed in
  auto a = stranger.call("games_list");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, kSignedOutError);
  EXPECT_TRUE(stranger.app->events().empty());
  // The refusal comes from the PC itself, before any request; a rejection by the service would
  // have been counted here.
  EXPECT_EQ(list_requests(), 0u);
  EXPECT_FALSE(fs::exists(stranger.file("updates.json")));
}

// The cache holds the service's list only. What belongs to this PC, such as playing and
// last_played, is joined in for each answer and so can change without a new request.
TEST_F(Library, TheFirstListRefreshesAndLaterOnesAnswerFromTheCache) {
  library.list({{.id = "g1", .name = "One", .version = 3, .size = 99, .notes = {"New"}, .access = true,
                 .cover = "cover/g1.png"},
                {.id = "g2", .name = "Two", .version = 1}},
               ListForm::Array);
  auto first = pc.call("games_list");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.text,
            R"([{"id":"g1","name":"One","version":3,"size":99,"notes":["New"],"access":true,)"
            R"("art":{"cover":"cover/g1.png","hero":null,"logo":null},"installed_version":null,"needs_repair":false,)"
            R"("playing":false,"last_played":null},)"
            R"({"id":"g2","name":"Two","version":1,"size":0,"notes":[],"access":false,)"
            R"("art":{"cover":null,"hero":null,"logo":null},"installed_version":null,"needs_repair":false,)"
            R"("playing":false,"last_played":null}])");
  // The order is part of the check: the page hears of the games before the patch notes.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"games", "updates"}));
  EXPECT_EQ(pc.events("games").front(), json::Value::parse(first.text));
  EXPECT_EQ(list_requests(), 1u);

  // From the cache, with this PC's state read afresh: no request, no event.
  pc.c->running.with([](auto& r) { r.insert("g2"); });
  record_played(*pc.c, "g2");
  auto second = pc.call("games_list");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(list_requests(), 1u);
  // Still the two events of the first call.
  EXPECT_EQ(pc.app->events().size(), 2u);
  EXPECT_EQ(rows(second.value)["g2"]["playing"], true);
  EXPECT_TRUE(rows(second.value)["g2"]["last_played"].is_number_unsigned());
}

TEST_F(Library, ARefreshAnswersNullAndAnEmptyListReplacesTheCache) {
  library.list({{.id = "g1", .name = "One", .version = 3, .access = true}});
  ASSERT_TRUE(refresh().ok);
  // Kept for comparison after the next refresh. Version 3 of g1 came without notes and still made
  // an entry.
  const auto notes = pc.events("updates").back();
  ASSERT_EQ(notes.size(), 1u);

  library.list_raw("[]");
  auto a = refresh();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(pc.events("games").back(), json::Value::array());
  EXPECT_EQ(pc.events("updates").back(), notes);  // the old entries stay, and are sent again
  EXPECT_EQ(load_updates().size(), 1u);

  // A cached empty list counts as a cache. If emptiness were taken for "not fetched yet", this
  // call would send a third request.
  auto list = pc.call("games_list");
  EXPECT_EQ(list.text, "[]");
  EXPECT_EQ(list_requests(), 2u);
}

// A refresh has to accept the whole answer before it touches anything. The file and the event
// count are recorded first and compared once after all the failures, so a change made by any one
// of them shows.
TEST_F(Library, FailedRefreshesChangeAndSendNothing) {
  library.list({{.id = "g1", .name = "One", .version = 3, .access = true}});
  ASSERT_TRUE(refresh().ok);
  const auto updates_file = test::read_file(pc.file("updates.json"));
  const auto events = pc.app->events().size();

  // One bracket, 4,194,302 spaces and one bracket make 4,194,304 bytes, which is 4 * 1024 * 1024.
  // Spaces are legal between the brackets, so this is a valid empty list and only its size is in
  // question.
  const std::string limit_list = "[" + std::string(4'194'302, ' ') + "]";  // exactly 4 MiB
  struct Case {
    const char* name;
    std::string body;
    bool unannounced;
    json::Value error;  // null: accepted
  };
  // The limit must hold whether or not the length is announced beforehand, so the same oversized
  // body is sent both ways.
  const Case cases[] = {
      {"4 MiB + 1, announced", limit_list + " ", false, kTooLarge},
      {"4 MiB + 1, unannounced", limit_list + " ", true, kTooLarge},
      {"not a list of games", R"([{"id":"g1"}])", false, kBadResponse},
      {"not JSON", "[", true, kBadResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    library.list_raw(c.body);
    library.set_list_unannounced(c.unannounced);
    auto a = refresh();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
  // An error the service words itself keeps its code and message on the way to the caller.
  fake.script("GET", "/games", fake::Answer::error(503, "maintenance", "Back soon."));
  EXPECT_EQ(refresh().value, json::Value({{"code", "maintenance"}, {"message", "Back soon."}}));

  EXPECT_EQ(pc.app->events().size(), events);
  EXPECT_EQ(test::read_file(pc.file("updates.json")), updates_file);
  EXPECT_EQ(rows(pc.call("games_list").value).count("g1"), 1u);  // the cache as it was

  // This has to come last: these refreshes succeed and replace the cached list that was checked
  // just above.
  for (bool unannounced : {false, true}) {
    library.list_raw(limit_list);
    library.set_list_unannounced(unannounced);
    EXPECT_TRUE(refresh().ok) << "exactly 4 MiB is accepted";
  }
}

// Starts from a full file of 30 entries, so each new entry must push an old one out at the end.
TEST_F(Library, NewPatchNotesGoFirstAndTheOldestFallOffAtThirty) {
  std::vector<Update> old;
  // The seen times run from 1000 down to 972, newest first, and the entry for g1 with 5 completes
  // the thirty as the oldest.
  for (std::uint64_t i = 0; i < 29; ++i) old.push_back({"old" + std::to_string(i), 1, {}, 1000 - i});
  old.push_back({"g1", 2, {"Seen before"}, 5});
  std::ofstream(pc.file("updates.json")) << updates_file_text(old);

  // Of these five, two make entries: g2 once, although it is listed twice, and g4, whose notes are
  // empty. Version 2 of g1 is already in the file, and g3 is not accessible. That gives 32
  // entries, so the last two are cut.
  library.list({{.id = "g2", .name = "Two", .version = 7, .notes = {"Faster"}, .access = true},
                {.id = "g1", .name = "One", .version = 2, .notes = {"Changed"}, .access = true},  // known
                {.id = "g3", .name = "Three", .version = 1, .notes = {"Hidden"}, .access = false},
                {.id = "g4", .name = "Four", .version = 1, .notes = {}, .access = true},
                {.id = "g2", .name = "Two", .version = 7, .notes = {"Again"}, .access = true}});
  ASSERT_TRUE(refresh().ok);
  const auto list = load_updates();
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list[0].game, "g2");
  EXPECT_EQ(list[0].notes, std::vector<std::string>{"Faster"});
  EXPECT_EQ(list[1].game, "g4");
  // Entries from one refresh share a single time, and the next check shows that it is later than
  // the prepared ones.
  EXPECT_EQ(list[0].seen, list[1].seen);
  EXPECT_GT(list[0].seen, 1000u);
  EXPECT_EQ(list[2].game, "old0");
  EXPECT_EQ(list[29].game, "old27");  // old28 and the entry of g1 (the oldest) fell off
  EXPECT_EQ(pc.events("updates").back(), json::Value::parse(json::compact(serialize_updates(list))));
  // The file and the event must both match the shortened list, not the one before the cut.
  EXPECT_EQ(test::read_file(pc.file("updates.json")), updates_file_text(list));

  // A new version of a known game adds its entry; the same list again adds nothing.
  library.list({{.id = "g1", .name = "One", .version = 3, .notes = {"Newer"}, .access = true}});
  ASSERT_TRUE(refresh().ok);
  const auto after = load_updates();
  ASSERT_EQ(after.size(), 30u);
  EXPECT_EQ(std::ranges::count_if(after, [](const Update& u) { return u.game == "g1" && u.version == 3; }), 1);
  // Repeating the same list must leave the entries as they are, or every refresh would push older
  // notes out.
  ASSERT_TRUE(refresh().ok);
  EXPECT_EQ(load_updates(), after);
}

// The system's clock, its wall time moved on at will: refreshes far apart in a test that runs in a
// second.
class LaterClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now() + std::chrono::seconds(ahead.load());
  }
  int local_minutes() const override { return 12 * 60; }
  std::atomic<std::int64_t> ahead{0};  // seconds
};

// Forty games with notes: the first refresh keeps thirty. The ten it dropped are not new at the
// next refreshes, so the list and its event stay as they are; a later version of one is new.
TEST_F(Library, MoreGamesThanTheListKeepsLeaveItStable) {
  auto clock = std::make_shared<LaterClock>();
  test::LibraryPc later(fake, auth, CoreParts{.clock = clock, .timings = test::quick_timings()});
  std::vector<ListedGame> games;
  for (int i = 0; i < 40; ++i)
    games.push_back({.id = "g" + std::to_string(i), .name = "Game", .version = 1, .notes = {"First"}, .access = true});
  library.list(games);
  ASSERT_TRUE(later.call("games_refresh").ok);
  const auto first = test::read_file(later.file("updates.json"));
  ASSERT_EQ(load_updates().size(), 30u);
  for (int round = 0; round < 3; ++round) {
    clock->ahead += 300;
    ASSERT_TRUE(later.call("games_refresh").ok);
    EXPECT_EQ(test::read_file(later.file("updates.json")), first) << "refresh " << round + 2;
  }
  const auto sent = later.events("updates");
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& e : sent) EXPECT_EQ(e, sent[0]);

  games[39].version = 2;
  library.list(games);
  clock->ahead += 300;
  ASSERT_TRUE(later.call("games_refresh").ok);
  const auto list = load_updates();
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list[0].game, "g39");
  EXPECT_EQ(list[0].version, 2u);
}

TEST_F(Library, InstalledGamesAreMarkedFromAQuickLookAtTheirFiles) {
  // g1 is installed at version 4 and listed at 5. An outdated game with intact files must not be
  // taken for a damaged one.
  const auto g1 = small_game("g1", 4), g2 = small_game("g2"), g3 = small_game("g3");
  pc.install(g1);
  pc.install(g2);
  pc.install(g3);
  library.list({{.id = "g1", .name = "One", .version = 5},
                {.id = "g2", .name = "Two", .version = 1},
                {.id = "g3", .name = "Three", .version = 1},
                {.id = "g4", .name = "Four", .version = 1}});
  // g2 loses bytes of a file, g3 is damaged too but has a paused download, g4 is not installed
  // but was marked before.
  fs::resize_file(pc.game_folder("g2") / "data" / "a.pak", 10);
  fs::resize_file(pc.game_folder("g3") / "data" / "a.pak", 10);
  // An entry in downloads is what makes the look skip g3, since its files may be incomplete while
  // a job owns them.
  pc.c->downloads.with([](auto& d) { d["g3"].state.stage = "paused"; });
  pc.c->needs_repair.set({"g4"});

  auto a = pc.call("games_list");
  ASSERT_TRUE(a.ok) << a.text;
  // g4 keeps its mark in the set while its row below says false: the row also requires an
  // installed game, so the set alone does not decide what the page shows.
  EXPECT_EQ(marks(), (std::set<std::string>{"g2", "g4"}));
  auto r = rows(a.value);
  EXPECT_EQ(r["g1"]["installed_version"], 4);
  EXPECT_EQ(r["g1"]["needs_repair"], false);
  EXPECT_EQ(r["g2"]["needs_repair"], true);
  EXPECT_EQ(r["g3"]["needs_repair"], false);
  EXPECT_EQ(r["g4"]["installed_version"], nullptr);
  EXPECT_EQ(r["g4"]["needs_repair"], false);  // not installed: never shown as damaged

  // Mended files clear a mark, but not while a download holds the game; a game removed from the
  // list keeps its mark.
  pc.install(g2);
  // g3 has to be whole again too, or the coming refresh would rightly mark it anew.
  pc.install(g3);
  // Indexing creates an entry with default state. Its presence is enough to hold the game,
  // whatever its stage.
  pc.c->downloads.with([](auto& d) { d["g2"]; });
  // This replaces the whole set. The four stand for a mended game with a download, a mended game
  // without one, an intact game and a game that is not listed.
  pc.c->needs_repair.set({"g2", "g3", "g1", "g9"});
  pc.c->downloads.with([](auto& d) { d.erase("g3"); });
  library.list({{.id = "g1", .name = "One", .version = 5},
                {.id = "g2", .name = "Two", .version = 1},
                {.id = "g3", .name = "Three", .version = 1}});
  ASSERT_TRUE(refresh().ok);
  // g1 and g3 were looked at and found whole, so they are cleared. g2 was skipped because of its
  // download, and g9 is not in the list, so both stay.
  EXPECT_EQ(marks(), (std::set<std::string>{"g2", "g9"}));
}

// A row's installed version is read from installed.json again only when another file stands
// there or the file's size or time changed: a record that stayed the same is not parsed again.
TEST_F(Library, AnInstalledRecordIsReadAgainOnlyWhenItsFileChanged) {
  pc.install(small_game("g1", 4));
  library.list({{.id = "g1", .name = "One", .version = 5}});
  ASSERT_TRUE(refresh().ok);
  auto version = [&] { return rows(pc.call("games_list").value)["g1"]["installed_version"]; };
  EXPECT_EQ(version(), 4);
  const auto record = pc.game_folder("g1") / ".ulvo/installed.json";
  const auto time = fs::last_write_time(record);
  {
    // Overwritten in place with blanks (no manifest), its size and time kept.
    std::fstream f(record, std::ios::in | std::ios::out | std::ios::binary);
    f << std::string(fs::file_size(record), ' ');
  }
  fs::last_write_time(record, time);
  EXPECT_EQ(version(), 4) << "the same file was read again";
  fs::last_write_time(record, time + 1s);
  EXPECT_EQ(version(), nullptr);
  pc.install(small_game("g1", 5));  // a new record in its place
  EXPECT_EQ(version(), 5);
  fs::remove(record);
  EXPECT_EQ(version(), nullptr);
}

TEST_F(Library, IdsThatAreNoGameIdsNeverReachAPath) {
  // Each of these would lead into g1's installed folder if it were used as a folder name.
  pc.install(small_game("g1"));
  // On Windows, names ignore case and trailing spaces, and "c:g1" is relative to a drive, so "G1"
  // and "g1 " could open the same folder as "g1". The string of 33 letters is one longer than the
  // longest valid id, which is checked at the end.
  const std::vector<std::string> bad = {"../games/g1", "x/../g1", "G1", "g1\\..\\g1", "c:g1", "..", "",
                                        std::string(33, 'g'), "g1 "};
  std::vector<ListedGame> listed;
  for (const auto& id : bad) listed.push_back({.id = id, .name = "Bad", .version = 1});
  library.list(listed);
  // Marked beforehand so that a look through one of these ids would have a mark to clear.
  pc.c->needs_repair.set(std::set<std::string>(bad.begin(), bad.end()));
  // g1 is damaged as well, so an id that did reach its folder would show up as an installed game
  // in need of repair.
  fs::resize_file(pc.game_folder("g1") / "data" / "a.pak", 1);

  auto a = pc.call("games_list");
  ASSERT_TRUE(a.ok) << a.text;
  // Bad ids still get their rows; they are only kept away from the disk.
  ASSERT_EQ(a.value.size(), bad.size());
  for (const auto& row : a.value) {
    EXPECT_EQ(row["installed_version"], nullptr) << row["id"];
    EXPECT_EQ(row["needs_repair"], false) << row["id"];
  }
  EXPECT_EQ(marks(), std::set<std::string>(bad.begin(), bad.end()));  // untouched
  EXPECT_TRUE(is_game_id("a-z_0-9"));
  EXPECT_TRUE(is_game_id(std::string(32, 'g')));
}

TEST_F(Library, TheLoopRefreshesAtOnceThenAfterEachWaitUntilStopped) {
  library.list({{.id = "g1", .name = "One", .version = 3, .access = true}});
  Timings slow = test::quick_timings();
  // With an hour between rounds, the timer cannot cause a second refresh during the test, so each
  // one can be traced to the start or to a signal.
  slow.library_period = 1h;
  test::LibraryPc quiet(fake, auth, slow);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  quiet.c->runtime->spawn(library_loop(stop, quiet.c));
  ASSERT_TRUE(quiet.wait_events("games", 1));
  EXPECT_EQ(list_requests(), 1u);

  quiet.c->library_wake.signal();  // ends the wait early, as nothing in the program does
  ASSERT_TRUE(quiet.wait_events("games", 2));
  EXPECT_EQ(list_requests(), 2u);

  // The flag must be set before the signal. The other way round, the loop could wake, find no stop
  // and send a third request.
  stop->store(true);
  quiet.c->library_wake.signal();
  // The loop was given its own shared pointer to quiet.c, so a count of one means that it has
  // returned and let go.
  ASSERT_TRUE(quiet.app->drain_until([&] { return quiet.c.use_count() == 1; })) << "the loop did not end";
  EXPECT_EQ(list_requests(), 2u);
}

// This account world replaces the fixture's: the library is tied to accounts.auth(), so the list
// is served to the user who signs in here.
TEST_F(Library, ASignInStartsTheLoop) {
  fake::Accounts accounts(fake);
  fake::FakeLibrary signed_in_library(fake, &accounts.auth());
  signed_in_library.list({{.id = "g1", .name = "One", .version = 3, .access = true}});
  fake::AccountSpec ann_account;
  ann_account.email = "ann@example.com";
  ann_account.username = "ann";
  ann_account.password = "a long enough secret";
  accounts.add(std::move(ann_account));
  test::Pc ann(fake);
  ann.sign_in("ann@example.com", "a long enough secret");
  // Nothing here calls games_list or games_refresh, so the event can only come from work that the
  // sign-in started.
  ASSERT_TRUE(ann.wait_events("games", 1));
  EXPECT_EQ(ann.events("games").front()[0]["id"], "g1");
}

}  // namespace
