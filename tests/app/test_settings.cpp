/*
 * Pins down how the settings record is loaded from settings.json, changed by JSON patches, saved,
 * and reached through the get, set and pick-folder commands. The fixture redirects the data and
 * autostart folders through environment variables, because load_settings() and default_settings()
 * take no path. The patch tests build a Core from load_settings(), send a patch through it, and
 * compare the answer, the snapshot in memory and the bytes on disk with a record derived from
 * defaults_in(). A patch can also create a games folder or change the start-at-login entry, so
 * those side effects are checked on disk too.
 */
#include "settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <barrier>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/data_dir.hpp"
#include "platform/autostart.hpp"
#include "platform/dialogs.hpp"
#include "state.hpp"
#include "fake_dialogs.hpp"
#include "temp_dir.hpp"

using namespace ulvo;
namespace fs = std::filesystem;

namespace {

// Every test owns its data folder and its autostart folder: nothing reaches the user's own.
class SettingsTest : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in declaration order, and each one below
  // builds its path from this folder.
  test::TempDir tmp;
  test::ScopedEnv local{"LOCALAPPDATA", (tmp.path() / "local").c_str()};
  test::ScopedEnv config{"XDG_CONFIG_HOME", (tmp.path() / "config").c_str()};
  // The test's own idea of where the data folder lies under LOCALAPPDATA. If the program placed it
  // elsewhere, files written here would go unread and the loader cases would see plain defaults.
  fs::path data = tmp.path() / "local" / "ULVO";
  fs::path file = data / "settings.json";
  // Whether this file exists is how the tests tell if a patch has touched start at login.
  fs::path entry = tmp.path() / "config" / "autostart" / "ULVO.desktop";

  // Creates the data folder first, since a fresh test has none. Binary mode keeps line ends and
  // NULs as given, and the temporary stream closes at the end of its statement, so the text is in
  // the file before the next call reads it.
  void write_settings_file(std::string_view text) {
    fs::create_directories(data);
    std::ofstream(file, std::ios::binary) << text;
  }
  // "$T" in a patch stands for the test's temporary folder.
  json::Value patch_of(std::string text) const {
    // The path goes into the JSON text unescaped and the search restarts from the beginning after
    // each replacement. The temporary path must therefore hold no quote, backslash or "$T" of its
    // own, or the patch would break or the loop would not end.
    for (auto at = text.find("$T"); at != std::string::npos; at = text.find("$T"))
      text.replace(at, 2, tmp.path().string());
    // Dereferenced without a check, so each patch text in the tables has to be valid JSON.
    return *json::parse(text);
  }
  // A missing file gives nullopt and an empty one gives "", so comparing two results also notices
  // a file that was created or deleted in between.
  std::optional<std::string> file_bytes() const {
    if (!fs::exists(file)) return std::nullopt;
    return test::read_file(file);
  }
};

// The games folder is the one default that depends on where the data folder is; the rest come from
// the initialisers of Settings. DefaultsNameTheGamesFolderOfTheDataFolderAndCreateIt checks those
// against literal values, so the other tests may build on them.
Settings defaults_in(const fs::path& data) {
  Settings s;
  s.games_dir = (data / "games").string();
  return s;
}

// ---- loading ---------------------------------------------------------------------------------

TEST_F(SettingsTest, LoaderCases) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no settings.json
    // Receives a record already filled with the defaults and changes just what the file should
    // alter. A case without a function therefore expects the plain defaults.
    std::function<void(Settings&)> expect = [](Settings&) {};
  };
  // Refused files often carry close_to_tray false as a marker: its default is true, so a field
  // kept from a bad file would show. The NUL case passes its length because a C string would end
  // at the NUL: 24 bytes of first object, 1 NUL and 19 bytes of second object make 44. The
  // oversized case is valid JSON followed by spaces, 24 + 1048576 bytes; since trailing white
  // space is accepted elsewhere in the table, its size alone is the reason to refuse it.
  const Case cases[] = {
      {"missing file", std::nullopt},
      {"only close_to_tray", R"({"close_to_tray": false})", [](Settings& s) { s.close_to_tray = false; }},
      {"empty speed_playing takes the rate defaults, not its own", R"({"speed_playing": {}})",
       [](Settings& s) { s.speed_playing = {false, 5.0, "MB/s"}; }},
      {"integer value, missing members of a nested record", R"({"speed": {"value": 7}, "schedule": {"on": true}})",
       [](Settings& s) {
         s.speed = {false, 7.0, "MB/s"};
         s.schedule = {true, "22:00", "07:00"};
       }},
      {"unknown keys skipped at every level",
       R"({"x": [1, {"y": 2}], "speed": {"on": true, "z": null}, "autostart": true})",
       [](Settings& s) {
         s.speed.on = true;
         s.autostart = true;
       }},
      {"values are not tested", R"({"games_dir": "/Games on C:\\", "speed": {"unit": "GB/s", "value": -3},
           "schedule": {"from": "99:99", "to": "x"}})",
       [](Settings& s) {
         s.games_dir = "/Games on C:\\";
         s.speed = {false, -3.0, "GB/s"};
         s.schedule = {false, "99:99", "x"};
       }},
      // A games folder a patch would refuse falls back to the default; the rest of the file holds.
      {"relative games folder", R"({"games_dir": "games", "close_to_tray": false})",
       [](Settings& s) { s.close_to_tray = false; }},
      {"Windows games folder", R"({"games_dir": "C:\\Games", "autostart": true})", [](Settings& s) { s.autostart = true; }},
      {"empty games folder", R"({"games_dir": "", "appear_offline": true})", [](Settings& s) { s.appear_offline = true; }},
      {"games folder cut by a NUL", R"({"games_dir": "/games\u0000/elsewhere"})"},
      {"trailing white space", "{\"appear_offline\": true} \t\r\n", [](Settings& s) { s.appear_offline = true; }},
      {"repeated keys inside an unknown value", R"({"close_to_tray": false, "x": [{"a": 1, "a": 2}], "y": 1, "y": 2})",
       [](Settings& s) { s.close_to_tray = false; }},
      // Every one of these is refused whole: no field of a bad file is kept.
      {"text where a boolean belongs", R"({"close_to_tray": false, "autostart": "true"})"},
      {"null", R"({"close_to_tray": false, "games_dir": null})"},
      {"number where an object belongs", R"({"close_to_tray": false, "speed": 5})"},
      {"wrong type inside a rate", R"({"close_to_tray": false, "speed": {"on": 1}})"},
      {"repeated top-level key", R"({"close_to_tray": false, "schedule": {}, "schedule": {}})"},
      {"repeated nested key", R"({"close_to_tray": false, "speed": {"on": true, "on": false}})"},
      {"top level not an object", R"([{"close_to_tray": false}])"},
      {"empty file", ""},
      {"trailing bytes", R"({"close_to_tray": false} x)"},
      {"cut short", R"({"close_to_tray": false)"},
      {"byte-order mark", "\xEF\xBB\xBF{\"close_to_tray\": false}"},
      {"NUL after the value", std::string("{\"close_to_tray\": false}\0{\"autostart\": true}", 44)},
      {"larger than any settings file", "{\"close_to_tray\": false}" + std::string(1024 * 1024, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the previous case left, so that "missing file" means the same wherever it stands
    // in the table. The error_code overload does not throw when there is nothing to remove.
    fs::remove(file, ec);
    if (c.file) write_settings_file(*c.file);
    Settings want = defaults_in(data);
    c.expect(want);
    EXPECT_EQ(load_settings(), want);
    EXPECT_EQ(file_bytes(), c.file) << "loading never writes";
  }
}

TEST_F(SettingsTest, ASettingsFileThatIsNoPlainFileGivesTheDefaults) {
  // A folder once aborted the start (a stream exception), a FIFO blocked it for ever in open.
  const Settings want = defaults_in(data);
  // Makes a folder named settings.json, not just its parents.
  fs::create_directories(file);
  EXPECT_EQ(load_settings(), want);
  // The folder is empty, so a plain remove frees the name; mkfifo fails on a path that exists.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Shared with the thread because that thread may outlive the test: if the load ends late,
  // set_value still finds a living promise instead of a dead stack variable.
  auto loaded = std::make_shared<std::promise<Settings>>();
  auto done = loaded->get_future();
  std::thread([loaded] { loaded->set_value(load_settings()); }).detach();  // detached: it may hang
  // Has to be an ASSERT: going on to done.get() without a result would block the test run for
  // good.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "start-up blocks on a FIFO";
  EXPECT_EQ(done.get(), want);
  EXPECT_TRUE(fs::is_fifo(file)) << "loading never replaces the file";
}

TEST_F(SettingsTest, DefaultsNameTheGamesFolderOfTheDataFolderAndCreateIt) {
  // Shows that the fixture did not make the folder itself, so the check after default_settings()
  // proves who did. That later check covers the data folder, not the games folder inside it.
  EXPECT_FALSE(fs::exists(data));
  Settings d = default_settings();
  EXPECT_EQ(d, defaults_in(data));
  EXPECT_TRUE(fs::is_directory(data));
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces.
  EXPECT_EQ(d.speed, (Rate{false, 5.0, "MB/s"}));
  EXPECT_EQ(d.speed_playing, (Rate{true, 1.0, "MB/s"}));
  EXPECT_EQ(d.schedule, (Schedule{false, "22:00", "07:00"}));
  EXPECT_FALSE(d.autostart);
  EXPECT_TRUE(d.close_to_tray);
  EXPECT_FALSE(d.appear_offline);
}

// ---- the file and the page's form -----------------------------------------------------------

TEST_F(SettingsTest, GoldenBytes) {
  // The values are picked for their spelling: a colon, backslash, quote, tab and two-byte UTF-8
  // character in the path, a fraction, and a whole number that must keep its ".0". The expected
  // text also fixes the key order, the two-space indent and the absence of a final line break.
  Settings s;
  s.games_dir = "/C:\\Games \"x\"\t\xC3\xBC";
  s.speed = {true, 0.1, "KB/s"};
  s.speed_playing = {false, 100000.0, "Mbit/s"};
  s.schedule = {true, "+7:00", "23:59"};
  s.autostart = true;
  s.close_to_tray = false;
  s.appear_offline = true;
  EXPECT_EQ(settings_file_text(s),
            "{\n"
            "  \"games_dir\": \"/C:\\\\Games \\\"x\\\"\\t\xC3\xBC\",\n"
            "  \"speed\": {\n"
            "    \"on\": true,\n"
            "    \"value\": 0.1,\n"
            "    \"unit\": \"KB/s\"\n"
            "  },\n"
            "  \"speed_playing\": {\n"
            "    \"on\": false,\n"
            "    \"value\": 100000.0,\n"
            "    \"unit\": \"Mbit/s\"\n"
            "  },\n"
            "  \"schedule\": {\n"
            "    \"on\": true,\n"
            "    \"from\": \"+7:00\",\n"
            "    \"to\": \"23:59\"\n"
            "  },\n"
            "  \"autostart\": true,\n"
            "  \"close_to_tray\": false,\n"
            "  \"appear_offline\": true\n"
            "}");
  // The page gets the same keys in the same order, without white space.
  Settings d = defaults_in("/d");
  EXPECT_EQ(json::JsonText(serialize_settings(d)).text,
            R"({"games_dir":"/d/games","speed":{"on":false,"value":5.0,"unit":"MB/s"},)"
            R"("speed_playing":{"on":true,"value":1.0,"unit":"MB/s"},)"
            R"("schedule":{"on":false,"from":"22:00","to":"07:00"},)"
            R"("autostart":false,"close_to_tray":true,"appear_offline":false})");

  // What is written reads back the same, odd numbers included.
  s.speed_playing.value = 1.0 / 3.0;
  // One third has no finite decimal form, so the written digits must be enough to restore the
  // exact double. The path survives the reload because it starts with a slash; the loader would
  // replace a relative one with the default.
  write_settings_file(settings_file_text(s));
  EXPECT_EQ(load_settings(), s);
}

// The accepted texts are all five characters long, but the colon may move and a plus sign may lead
// either number: "+7:00" is 7 * 60 = 420, "007:5" is 420 + 5 = 425 and "12:+5" is 720 + 5 = 725.
// "7:00" is refused although its time would make sense, and a sign without a digit after it, as in
// "+:000", is no number. An empty pair of braces stands for nullopt.
TEST(ParseHhmm, Cases) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"22:00", 1320}, {"07:00", 420}, {"00:00", 0},  {"23:59", 1439}, {"+7:00", 420},
      {"007:5", 425},  {"12:+5", 725}, {"24:00", {}}, {"12:60", {}},   {"7:00", {}},
      {"0700", {}},    {"", {}},       {"-1:00", {}}, {"+:000", {}},   {"1 :00", {}},
      {"12:5:", {}},   {"a2:00", {}},  {"12:00 ", {}}, {"99999", {}},  {":0000", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_hhmm(text), want) << text;
}

// ---- patches ---------------------------------------------------------------------------------

TEST_F(SettingsTest, RefusedPatchesChangeNothingInMemoryOrOnDisk) {
  struct Case {
    const char* patch;
    const char* message;
  };
  // The unit is tested before the value and even while the rate is off, so a speed that is no
  // object, or has no unit, gets the unit message. The number limits are enforced here with "on"
  // true; AcceptedPatchesAreStoredAndSaved shows what happens to such values when it is false.
  const Case cases[] = {
      {R"({"speed": 5})", "Choose KB/s, MB/s or Mbit/s."},
      {R"({"speed": {}})", "Choose KB/s, MB/s or Mbit/s."},
      {R"({"speed": {"on": false, "value": 1}})", "Choose KB/s, MB/s or Mbit/s."},
      {R"({"speed": {"on": true, "value": 0, "unit": "mb/s"}})", "Choose KB/s, MB/s or Mbit/s."},  // unit first
      {R"({"speed": {"on": true, "value": 0.05, "unit": "MB/s"}})", "Enter a speed between 0.1 and 100000."},
      {R"({"speed": {"on": true, "value": "5", "unit": "MB/s"}})", "Enter a speed between 0.1 and 100000."},
      {R"({"speed": {"on": true, "value": 100000.01, "unit": "KB/s"}})", "Enter a speed between 0.1 and 100000."},
      {R"({"speed_playing": {"on": true, "unit": "Mbit/s"}})", "Enter a speed between 0.1 and 100000."},
      {R"({"schedule": {"on": true}})", "Enter the times as HH:MM, for example 22:00."},
      {R"({"schedule": "22:00"})", "Enter the times as HH:MM, for example 22:00."},
      {R"({"schedule": {"on": true, "from": "22:00", "to": "7:00"}})", "Enter the times as HH:MM, for example 22:00."},
      // A later key that would pass is dropped with the failing one.
      {R"({"close_to_tray": false, "appear_offline": false, "speed": {"unit": "x"}})", "Choose KB/s, MB/s or Mbit/s."},
      {R"({"games_dir": "relative/games"})", "Choose a folder on a local drive."},
      {R"({"games_dir": ""})", "Choose a folder on a local drive."},
      {R"({"games_dir": "\\\\server\\share\\games"})", "Choose a folder on a local drive."},
      {R"({"games_dir": "$T/games\u0000/elsewhere"})", "Choose a folder on a local drive."},
      {R"({"games_dir": "$T/a-file/games"})", "ULVO cannot use that folder. Pick another one."},
      {R"({"games_dir": "$T/a-file"})", "ULVO cannot use that folder. Pick another one."},
      // Start at login is only switched once every check has passed and the folder exists.
      {R"({"autostart": true, "games_dir": "games"})", "Choose a folder on a local drive."},
      {R"({"autostart": true, "games_dir": "$T/a-file/games"})", "ULVO cannot use that folder. Pick another one."},
  };
  // A plain file where a folder is wanted. Paths at or below it are absolute and pass the path
  // check, then fail when the folder is made, which gives the second of the two folder messages.
  std::ofstream(tmp / "a-file") << "x";
  auto c = Core::create(CoreParts{.settings = load_settings()});
  // One accepted patch first, so that settings.json exists and the record differs from the
  // defaults. A refused patch that reset, rewrote or deleted anything would then show against the
  // two copies taken below.
  ASSERT_TRUE(apply_settings_patch(c->settings, patch_of(R"({"appear_offline": true})")));
  const Settings before = settings_snapshot(*c);
  const auto bytes_before = file_bytes();
  ASSERT_TRUE(bytes_before);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.patch);
    auto r = apply_settings_patch(c->settings, patch_of(k.patch));
    // Stops the test if the patch got through, since the next line reads an error that would not
    // be there.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), app_error("error", k.message));
    EXPECT_EQ(settings_snapshot(*c), before);
    EXPECT_EQ(file_bytes(), bytes_before);
    EXPECT_FALSE(fs::exists(entry));
  }
}

TEST_F(SettingsTest, AcceptedPatchesAreStoredAndSaved) {
  struct Case {
    const char* patch;
    std::function<void(Settings&, const fs::path& tmp)> expect = [](Settings&, const fs::path&) {};
  };
  // Patches that are no object, and booleans of the wrong type, are accepted and change nothing. A
  // rate that is off is pulled into range instead of refused: 0 becomes 0.1, 1e9 becomes 100000.0
  // and "fast" becomes 0.1. An "on" of "yes" counts as false and so takes that same path. Both
  // limits themselves are allowed while the rate is on, and a schedule may start and end at the
  // same time.
  const Case cases[] = {
      {"{}"},
      {"[1, 2]"},
      {"5"},
      {"null"},
      {R"({"other": 1, "autostart": "true", "close_to_tray": "no", "appear_offline": null})"},
      {R"({"speed": {"on": false, "value": 0, "unit": "MB/s"}})",
       [](Settings& s, auto&) { s.speed = {false, 0.1, "MB/s"}; }},
      {R"({"speed": {"on": false, "value": 1e9, "unit": "KB/s"}})",
       [](Settings& s, auto&) { s.speed = {false, 100000.0, "KB/s"}; }},
      {R"({"speed": {"on": "yes", "value": "fast", "unit": "Mbit/s"}})",
       [](Settings& s, auto&) { s.speed = {false, 0.1, "Mbit/s"}; }},
      {R"({"speed_playing": {"on": true, "value": 100000, "unit": "Mbit/s"}, "speed": {"on": true, "value": 0.1, "unit": "KB/s"}})",
       [](Settings& s, auto&) {
         s.speed_playing = {true, 100000.0, "Mbit/s"};
         s.speed = {true, 0.1, "KB/s"};
       }},
      {R"({"schedule": {"on": true, "from": "08:00", "to": "08:00"}})",
       [](Settings& s, auto&) { s.schedule = {true, "08:00", "08:00"}; }},
      {R"({"schedule": {"from": "+7:00", "to": "007:5", "x": 1}})",
       [](Settings& s, auto&) { s.schedule = {false, "+7:00", "007:5"}; }},
      {R"({"close_to_tray": false, "appear_offline": true})",
       [](Settings& s, auto&) {
         s.close_to_tray = false;
         s.appear_offline = true;
       }},
      {R"({"games_dir": "$T/new games/deep/"})",
       [](Settings& s, const fs::path& t) { s.games_dir = t.string() + "/new games/deep/"; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.patch);
    std::error_code ec;
    // Each case starts from the defaults, and with no file there beforehand, the comparison of
    // bytes below proves that this patch saved one.
    fs::remove(file, ec);
    auto c = Core::create(CoreParts{.settings = load_settings()});
    Settings want = defaults_in(data);
    k.expect(want, tmp.path());
    auto r = apply_settings_patch(c->settings, patch_of(k.patch));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, want);
    EXPECT_EQ(settings_snapshot(*c), want);
    EXPECT_EQ(file_bytes(), settings_file_text(want)) << "saved even when nothing changed";
    // A folder named by a patch must exist afterwards. The default one is excused, as patches
    // without games_dir need not create it.
    EXPECT_TRUE(fs::is_directory(want.games_dir) || want.games_dir == defaults_in(data).games_dir);
    // No case here carries a real boolean for autostart; the text "true" must not switch it on.
    EXPECT_FALSE(fs::exists(entry));
  }
}

TEST_F(SettingsTest, StartAtLoginFollowsEveryPatchThatCarriesIt) {
  auto c = Core::create(CoreParts{.settings = load_settings()});
  ASSERT_TRUE(apply_settings_patch(c->settings, patch_of(R"({"autostart": true})")));
  EXPECT_TRUE(settings_snapshot(*c).autostart);
  auto program = platform::running_program();
  ASSERT_TRUE(program);
  // The expected text comes from the platform code itself, so this checks that the entry is
  // written for the running program, not how it is worded.
  EXPECT_EQ(test::read_file(entry), *platform::autostart_entry(*program));

  // Written again each time, even when the setting does not change.
  std::ofstream(entry) << "changed by hand";
  ASSERT_TRUE(apply_settings_patch(c->settings, patch_of(R"({"autostart": true})")));
  EXPECT_EQ(test::read_file(entry), *platform::autostart_entry(*program));

  ASSERT_TRUE(apply_settings_patch(c->settings, patch_of(R"({"autostart": false})")));
  EXPECT_FALSE(settings_snapshot(*c).autostart);
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_TRUE(apply_settings_patch(c->settings, patch_of(R"({"autostart": false})"))) << "no entry is no error";
}

TEST_F(SettingsTest, StartAtLoginThatCannotBeChangedIsAFailure) {
  auto c = Core::create(CoreParts{.settings = load_settings()});
  ASSERT_TRUE(apply_settings_patch(c->settings, patch_of(R"({"autostart": true})")));
  const Settings before = settings_snapshot(*c);
  const auto bytes_before = file_bytes();
  const AppError startup = app_error("error", "Windows would not let ULVO change startup.");

  // A delete that fails for another reason than a missing entry (here: a folder in its place).
  fs::remove(entry);
  // The child keeps the folder from being empty, so a delete that can remove empty folders fails
  // as well.
  fs::create_directories(entry / "inside");
  auto off = apply_settings_patch(c->settings, patch_of(R"({"autostart": false, "close_to_tray": false})"));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), startup);
  // The close_to_tray in the same patch has to be dropped too: start at login is switched before
  // the record is stored, and its failure ends the patch.
  EXPECT_EQ(settings_snapshot(*c), before);
  EXPECT_EQ(file_bytes(), bytes_before);

  // The autostart folder cannot be made (a file in its place).
  fs::remove_all(entry.parent_path());
  // With a file where the autostart folder belongs, no entry can be created under it. The record
  // already says autostart is on, but the entry is written for each patch that carries it, so the
  // failure still comes up.
  std::ofstream(entry.parent_path()) << "x";
  auto on = apply_settings_patch(c->settings, patch_of(R"({"autostart": true, "appear_offline": true})"));
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), startup);
  EXPECT_EQ(settings_snapshot(*c), before);
  EXPECT_EQ(file_bytes(), bytes_before);
}

TEST_F(SettingsTest, AnUnwritableFileStillAnswersAndHoldsTheNewRecord) {
  // Loaded before the folder takes the place of settings.json, so the Core starts from the
  // defaults of a missing file.
  auto c = Core::create(CoreParts{.settings = load_settings()});
  fs::create_directories(file / "in-the-way");  // the rename over settings.json cannot succeed
  auto r = apply_settings_patch(c->settings, patch_of(R"({"close_to_tray": false})"));
  // A failed save does not fail the patch, unlike a failed change of start at login: the new
  // record is answered and kept in memory.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->close_to_tray);
  EXPECT_FALSE(settings_snapshot(*c).close_to_tray);
}

TEST_F(SettingsTest, PatchesAtOnceAreAppliedOneAfterAnother) {
  auto c = Core::create(CoreParts{.settings = load_settings()});
  // One side switches start at login (a file written and flushed), the other makes a games
  // folder: both take long enough between their snapshot and their store to lose the other's.
  for (int round = 1; round <= 100; ++round) {
    // Differs in each round, so a lost update is visible: if one patch stored over the other in
    // round 7, one of the two speeds would still read 6.
    const double value = round;
    // Lets both threads go at the same moment, so that their patches overlap.
    std::barrier start(2);
    auto one = [&] {
      start.arrive_and_wait();
      // Odd rounds write the autostart entry and even rounds delete it, so the value is a real
      // change each time.
      json::Value p = {{"autostart", round % 2 == 1}, {"speed", {{"on", true}, {"value", value}, {"unit", "KB/s"}}}};
      EXPECT_TRUE(apply_settings_patch(c->settings, p));
    };
    auto other = [&] {
      start.arrive_and_wait();
      json::Value p = {{"games_dir", (tmp.path() / fmt::format("g{}", round)).string()},
                       {"speed_playing", {{"on", true}, {"value", value}, {"unit", "KB/s"}}}};
      EXPECT_TRUE(apply_settings_patch(c->settings, p));
    };
    std::thread a(one), b(other);
    // Both threads are joined before the first ASSERT, because returning while a std::thread is
    // still joinable ends the process.
    a.join();
    b.join();
    const Settings s = settings_snapshot(*c);
    ASSERT_EQ(s.speed.value, value) << "round " << round;
    ASSERT_EQ(s.speed_playing.value, value) << "round " << round;
    ASSERT_EQ(s.autostart, round % 2 == 1);
    // Memory and disk have to agree as well: if storing and saving were not one step, the older
    // record could be saved last.
    ASSERT_EQ(file_bytes(), settings_file_text(s)) << "the last save is the last record";
  }
}

// ---- commands --------------------------------------------------------------------------------

TEST_F(SettingsTest, SetAnswersTheRecordAndWakesPresenceForAppearOffline) {
  auto c = Core::create(CoreParts{.settings = load_settings()});
  auto got = settings_get(c);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, json::compact(serialize_settings(defaults_in(data))));

  auto set = settings_set(c, patch_of(R"({"close_to_tray": false})"));
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, *settings_get(c));
  EXPECT_FALSE(c->presence_wake.pending());

  // The first key is valid by itself, so this shows that the wake depends on the whole patch being
  // accepted.
  EXPECT_FALSE(settings_set(c, patch_of(R"({"appear_offline": true, "speed": {}})")));
  EXPECT_FALSE(c->presence_wake.pending()) << "a refused patch wakes nothing";

  // Unchanged or not even a boolean: the presence loop still runs at once.
  for (const char* p : {R"({"appear_offline": true})", R"({"appear_offline": true})", R"({"appear_offline": 1})"}) {
    ASSERT_TRUE(settings_set(c, patch_of(p)));
    EXPECT_TRUE(c->presence_wake.pending()) << p;
    // Takes the kept wake-up without waiting. Left in place, it would make the check of the next
    // patch pass whatever that patch did.
    c->runtime->block_on(c->presence_wake.wait_for(std::chrono::seconds(0)));
  }
}

using test::FakeDialogs;

TEST_F(SettingsTest, PickFolder) {
  struct Case {
    const char* name;
    FakeDialogs::Mode mode;
    // Two kinds of "no folder" are kept apart: nullopt means the user cancelled, an empty path
    // means the choice has no local path. The first answers null, the second is an error.
    platform::PickedFolder picked;
    std::optional<AppError> error;  // nullopt: answers (null when nothing was picked)
  };
  const fs::path chosen = tmp.path() / "picked folder";
  // The "never answers" case holds a usable folder on purpose: the null answer must come from the
  // missing reply, not from the lack of a choice. A lone \xE9 byte is not valid UTF-8, and the
  // settings file is JSON text.
  const Case cases[] = {
      {"cancelled", FakeDialogs::Mode::Answer, std::nullopt, {}},
      {"picker never answers", FakeDialogs::Mode::Drop, chosen, {}},
      {"not UTF-8", FakeDialogs::Mode::Answer, tmp.path() / "caf\xE9",
       app_error("error", "ULVO cannot use that folder. Pick another one.")},
      {"no local path", FakeDialogs::Mode::Answer, fs::path(), app_error("error", "Choose a folder on a local drive.")},
      {"chosen", FakeDialogs::Mode::Answer, chosen, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::error_code ec;
    fs::remove(file, ec);
    auto c = Core::create(CoreParts{.settings = load_settings()});
    const Settings before = settings_snapshot(*c);
    auto dialogs = std::make_shared<FakeDialogs>(k.mode, k.picked);
    // Returns in the Drop case too: a picker that goes away without a reply must end the task, not
    // leave it waiting.
    auto r = c->runtime->block_on(pick_games_folder(c, dialogs));
    EXPECT_EQ(dialogs->titles, std::vector<std::string>{"Choose the folder for your games"});
    EXPECT_FALSE(c->presence_wake.pending());
    if (k.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *k.error);
    } else {
      ASSERT_TRUE(r) << r.error().message;
    }
    // The mode is part of the test because the Drop case names the same folder and must still
    // change nothing.
    if (k.mode == FakeDialogs::Mode::Answer && k.picked == chosen) {
      Settings want = before;
      want.games_dir = chosen.string();
      EXPECT_EQ(r->text, json::compact(serialize_settings(want)));
      EXPECT_EQ(settings_snapshot(*c), want);
      EXPECT_EQ(file_bytes(), settings_file_text(want));
      EXPECT_TRUE(fs::is_directory(chosen));
    } else {
      // Failed cases come through this branch as well and have no answer to compare.
      if (r) {
        EXPECT_EQ(*r, json::JsonText::null());
      }
      EXPECT_EQ(settings_snapshot(*c), before);
      // The file was removed at the start of the round, so one found here would come from this
      // call.
      EXPECT_FALSE(fs::exists(file)) << "nothing written";
    }
  }
}

}  // namespace
