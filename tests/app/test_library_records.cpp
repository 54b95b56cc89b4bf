// The library's records: the service's games list read strictly in both of its forms, the rows,
// history and patch notes the page gets, the job records, and the content store's errors as the
// user sees them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/request.hpp"
#include "games/job_state.hpp"
#include "games/records.hpp"
#include "games/writers.hpp"

using namespace ulvo;

namespace {

// Checks the two ends of the library's data: service JSON is decoded into ApiGame values, and
// records are serialized to compact text that is compared character by character. read_games folds
// a failed decode into nullopt, so the first two tests need only say whether a body is accepted
// and what it becomes. The serializer tests build their records by hand and therefore do not
// depend on the decoder. The last test maps core::StoreError values to the AppError the user gets.
// The tests share no state and can run in any order.
std::optional<std::vector<ApiGame>> read_games(std::string_view body) {
  auto r = decode_answer<std::vector<ApiGame>>(body);
  if (!r) return std::nullopt;
  return *r;
}

// Object fields are matched by key and array fields by position, and both must give an equal
// ApiGame. Where a field may be left out, leaving it out and sending null are different things: a
// missing size becomes 0, while "size":null fails the list.
TEST(LibraryRecords, GamesDecodeInTheObjectAndTheArrayForm) {
  // The initializers follow the field order id, name, version, size, notes, access, art, which is
  // also the order of the array form. Moving a field in the struct would silently shift these
  // values wherever the types still fit.
  const ApiGame full{"g1", "One", 7, 1234, {"Fixed a bug", "New map"}, true, {"c/1.png", "h/1.png", "l/1.png"}};
  const ApiGame bare{"g2", "Two", 3, 0, {}, false, {}};
  struct Case {
    const char* body;
    std::optional<ApiGame> game;  // none: the whole list fails
  };
  // The number rows sit on both sides of each limit. Version 4294967295 is 2^32-1 and passes, one
  // more fails, and 3.0 fails although its value is whole. Size runs to 2^64-1 in the same way.
  // Unknown keys such as "x" and "up" are skipped, but a repeated known key fails. Null is
  // accepted for a picture inside art, yet not for art itself.
  const Case cases[] = {
      {R"([{"id":"g1","name":"One","version":7,"size":1234,"notes":["Fixed a bug","New map"],"access":true,)"
       R"("art":{"cover":"c/1.png","hero":"h/1.png","logo":"l/1.png"}}])",
       full},
      {R"([["g1","One",7,1234,["Fixed a bug","New map"],true,["c/1.png","h/1.png","l/1.png"]]])", full},
      {R"([["g1","One",7,1234,["Fixed a bug","New map"],true,{"cover":"c/1.png","hero":"h/1.png","logo":"l/1.png"}]])",
       full},
      {R"([{"id":"g2","name":"Two","version":3}])", bare},
      {R"([["g2","Two",3]])", bare},                       // three values: the rest take defaults
      {R"([["g2","Two"]])", std::nullopt},                 // two are too few
      {R"([["g2","Two",3,0,[],false,[null,null,null],1]])", std::nullopt},  // eight are too many
      {R"([{"id":"g2","name":"Two","version":3,"art":null}])", std::nullopt},
      {R"([{"id":"g2","name":"Two","version":3,"art":{"cover":null}}])", bare},
      {R"([{"id":"g2","name":"Two","version":3,"art":{"cover":"c","up":1},"x":{"y":[1]}}])",
       ApiGame{"g2", "Two", 3, 0, {}, false, {"c", std::nullopt, std::nullopt}}},
      {R"([["g2","Two",3,0,[],false,["c",null]]])", std::nullopt},          // art arrays hold exactly three
      {R"([["g2","Two",3,0,[],false,["c",null,null,null]]])", std::nullopt},
      {R"([{"id":"g2","name":"Two","version":3,"id":"g3"}])", std::nullopt},   // a repeated key
      {R"([{"id":"g2","name":"Two","version":3,"art":{"logo":"a","logo":"b"}}])", std::nullopt},
      {R"([{"id":"g2","name":"Two","version":4294967295}])", ApiGame{"g2", "Two", 4294967295u, 0, {}, false, {}}},
      {R"([{"id":"g2","name":"Two","version":4294967296}])", std::nullopt},
      {R"([{"id":"g2","name":"Two","version":-1}])", std::nullopt},
      {R"([{"id":"g2","name":"Two","version":3.0}])", std::nullopt},
      {R"([{"id":"g2","name":"Two","version":3,"size":18446744073709551615}])",
       ApiGame{"g2", "Two", 3, std::numeric_limits<std::uint64_t>::max(), {}, false, {}}},
      {R"([{"id":"g2","name":"Two","version":3,"size":18446744073709551616}])", std::nullopt},
      {R"([{"id":"g2","name":"Two","version":3,"size":null}])", std::nullopt},
      {R"([{"id":"g2","name":"Two","version":3,"notes":null}])", std::nullopt},
      {R"([{"id":"g2","name":"Two","version":3,"notes":["a",1]}])", std::nullopt},
      {R"([{"id":"g2","name":"Two","version":3,"access":null}])", std::nullopt},
      {R"([{"id":"g2","name":"Two","version":3,"access":1}])", std::nullopt},
      {R"([{"id":"g2","version":3}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = read_games(c.body);
    // Rows without an expected game stop here, because the checks below dereference both
    // optionals.
    if (!c.game) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    // This and the size check are ASSERTs because front() needs a decoded list with an element in
    // it.
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front(), *c.game);
  }
}

// Decoding is all or nothing: a caller gets every game or no list, never the part that happened to
// be readable.
TEST(LibraryRecords, OneBadGameFailsTheWholeList) {
  EXPECT_EQ(read_games("[]"), std::vector<ApiGame>{});
  EXPECT_EQ(read_games(R"([["a","A",1],["b","B",2]])")->size(), 2u);
  // The first game is valid, but the version -2 of the second one still discards both.
  EXPECT_EQ(read_games(R"([["a","A",1],["b","B",-2]])"), std::nullopt);
  // The top level must be the array itself; an object wrapping one is refused.
  EXPECT_EQ(read_games(R"({"games":[]})"), std::nullopt);
  // A complete list followed by more JSON is refused too, so reading does not stop at the first
  // finished value.
  EXPECT_EQ(read_games(R"([["a","A",1]] [])"), std::nullopt);
}

// The comparison is on text, so it fixes the key order and the nulls as well as the values. An
// absent optional is written as null instead of being dropped, which gives every row the same
// keys.
TEST(LibraryRecords, RowsHistoryAndNotesCarryEveryKeyInOrder) {
  // The listed version 7 and the installed version 6 differ on purpose, to show that each lands
  // under its own key. The markup in the name and the é in the notes must pass through unescaped.
  GameEntry installed{{"g1", "One <b>", 7, 1234, {"Line 1", "é"}, true, {"c/1.png", std::nullopt, "l/1.png"}},
                      6, true, true, 1'700'000'000};
  GameEntry bare{{"g2", "Two", 3, 0, {}, false, {}}, std::nullopt, false, false, std::nullopt};
  EXPECT_EQ(json::compact(serialize_game_list({installed, bare})),
            R"([{"id":"g1","name":"One <b>","version":7,"size":1234,"notes":["Line 1","é"],"access":true,)"
            R"("art":{"cover":"c/1.png","hero":null,"logo":"l/1.png"},"installed_version":6,"needs_repair":true,)"
            R"("playing":true,"last_played":1700000000},)"
            R"({"id":"g2","name":"Two","version":3,"size":0,"notes":[],"access":false,)"
            R"("art":{"cover":null,"hero":null,"logo":null},"installed_version":null,"needs_repair":false,)"
            R"("playing":false,"last_played":null}])");
  EXPECT_EQ(json::compact(serialize_game_list({})), "[]");

  // Both numbers are the largest of their width. Going through a double would round
  // 18446744073709551615 up to 18446744073709551616, so the exact text proves that they are
  // written as integers.
  EXPECT_EQ(json::compact(serialize_history({{"g1", "One", 4294967295u, 18446744073709551615ull, 5}})),
            R"([{"game":"g1","name":"One","version":4294967295,"bytes":18446744073709551615,"when":5}])");
  // The quote inside the note must come out escaped, and zeros and empty notes must still be
  // written.
  EXPECT_EQ(json::compact(serialize_updates({{"g1", 2, {"a\"b"}, 9}, {"g2", 0, {}, 0}})),
            R"([{"game":"g1","version":2,"notes":["a\"b"],"seen":9},{"game":"g2","version":0,"notes":[],"seen":0}])");
}

// JSON has no form for NaN or infinity, so the serializer has to turn them into null or the page
// could not parse the state.
TEST(LibraryRecords, DownloadStateWritesAllNineKeysAndNoNonFiniteNumber) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double speed;
    std::optional<double> eta;
    const char* tail;
  };
  // Whole doubles keep their fraction: 1.5e6 is written as 1500000.0. An eta of null can mean
  // either that there was no value or that it was not finite.
  const Case cases[] = {
      {0.0, std::nullopt, R"("speed":0.0,"eta_s":null,"paused":false})"},
      {1.5e6, 12.25, R"("speed":1500000.0,"eta_s":12.25,"paused":false})"},
      {nan, nan, R"("speed":null,"eta_s":null,"paused":false})"},
      {inf, -inf, R"("speed":null,"eta_s":null,"paused":false})"},
  };
  for (const auto& c : cases) {
    DownloadState s{"g1", "One", 3, "fetching", 10, 20, c.speed, c.eta, false};
    EXPECT_EQ(json::compact(serialize_download_state(s)),
              std::string(R"({"id":"g1","name":"One","version":3,"stage":"fetching","done_bytes":10,"total_bytes":20,)") +
                  c.tail);
  }
  DownloadState fresh;  // what a new job starts with
  // Only the id is set, so all the other text below comes from the struct's defaults, among them
  // the stage "verifying".
  fresh.id = "g9";
  EXPECT_EQ(json::compact(serialize_download_state(fresh)),
            R"({"id":"g9","name":"","version":0,"stage":"verifying","done_bytes":0,"total_bytes":0,"speed":0.0,)"
            R"("eta_s":null,"paused":false})");
}

// The first state shows that empty lists are written as [] and an empty message as "", not as
// null.
TEST(LibraryRecords, VerifyStateWritesAllTenKeys) {
  VerifyState checking;
  checking.id = "g1";
  checking.total_bytes = 100;
  checking.files_total = 3;
  EXPECT_EQ(json::compact(serialize_verify_state(checking)),
            R"({"id":"g1","stage":"checking","done_bytes":0,"total_bytes":100,"files_done":0,"files_total":3,)"
            R"("bad":[],"missing":[],"extra":[],"message":""})");
  // Positional again: the pairs 100, 100 and 3, 3 are done and total for bytes and then for files,
  // and the three lists are bad, missing and extra. Those lists share a type, so swapping them
  // would compile.
  VerifyState damaged{"g1", "damaged", 100, 100, 3, 3, {"a/b.pak"}, {"c.dat", "d"}, {"x.txt"}, ""};
  EXPECT_EQ(json::compact(serialize_verify_state(damaged)),
            R"({"id":"g1","stage":"damaged","done_bytes":100,"total_bytes":100,"files_done":3,"files_total":3,)"
            R"("bad":["a/b.pak"],"missing":["c.dat","d"],"extra":["x.txt"],"message":""})");
}

// Four kinds of error have a code and a fixed sentence of their own. The rest share the code
// "install" and carry the store's text after "Could not finish: ".
TEST(LibraryRecords, StoreErrorsBecomeTheUsersSentencesWithoutPathsOrHashes) {
  using core::StoreError;
  const std::string hash(64, 'a');
  struct Case {
    StoreError error;
    const char* code;
    std::string message;
  };
  // The wording for a full disk comes from the standard library and differs between platforms, so
  // the expected text is built with the same call.
  const Case cases[] = {
      {StoreError::unsafe_path("../../etc/passwd: leaves the folder"), "unsafe_path",
       "The game contains a file path ULVO will not write to. Nothing was installed."},
      {StoreError::bad_signature(), "bad_signature", "The files could not be verified, so ULVO will not install them."},
      {StoreError::hash_mismatch(hash), "hash_mismatch",
       "A downloaded piece did not match its checksum, so the files may be damaged or tampered with. Nothing was "
       "installed."},
      {StoreError::cancelled(), "cancelled", "Cancelled."},
      {StoreError::io(std::make_error_code(std::errc::no_space_on_device)), "install",
       "Could not finish: io: " + std::make_error_code(std::errc::no_space_on_device).message()},
      {StoreError::json("bad value"), "install", "Could not finish: json: bad value"},
      {StoreError::bad_manifest("exe is not one of the files"), "install",
       "Could not finish: bad manifest: exe is not one of the files"},
      {StoreError::fetch_failed("the server said 404"), "install", "Could not finish: fetch failed: the server said 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    const AppError e = app_error_from_store(c.error);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.retry_after, std::nullopt);
    // These two searches run for every row but matter for the ones that were given a path or a
    // hash: they would still catch a leak if someone changed the expected sentences above.
    EXPECT_EQ(e.message.find("passwd"), std::string::npos);
    EXPECT_EQ(e.message.find(hash), std::string::npos);
  }
}

}  // namespace
