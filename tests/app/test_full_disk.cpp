// The full-disk sweep: an install, an update and a repair run as jobs through the dispatch
// against the fake service, while the fault library (preloaded, see test_full_disk.cmake) makes
// the k-th write, rename or forced write in the game folder fail with ENOSPC, for every k; a
// failed write fills the disk for every write after it. After each run the game is installed as
// the old version or the new one, never neither; the quick check holds for what is installed
// (a repair that did not finish still shows the damage); play starts; nothing outside the game
// folder changed; and once space is back the next attempt finishes, fetching only the chunks
// that were not kept. The data folder's own files stay whole through the same faults.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "../core/store_fixture.hpp"
#include "chunks.hpp"
#include "device.hpp"
#include "games/lists.hpp"
#include "library.hpp"
#include "library_pc.hpp"
#include "settings.hpp"
#include "ulvo/core/hash.hpp"
#include "ulvo/core/manifest.hpp"

using namespace ulvo;
namespace fs = std::filesystem;
using core::test::expected_files;
using core::test::game_files;
using core::test::put_file;
using core::test::snapshot;

namespace {

// The fault library's in-process control (tests/core/fault_inject.c).
class Faults {
 public:
  bool loaded() const { return arm_ && count_; }
  // Counts, from zero, the calls on paths at or below root, and makes the one the plan names
  // fail ("write:3:full"; empty: none).
  void arm(const fs::path& root, const std::string& plan = {}, bool no_exchange = false) {
    arm_(plan.empty() ? nullptr : plan.c_str(), root.c_str(), no_exchange ? 1 : 0);
  }
  void disarm() {
    if (arm_) arm_(nullptr, nullptr, 0);
  }
  long count(const char* op) const { return count_(op); }

 private:
  using Arm = int (*)(const char*, const char*, int);
  using Count = long (*)(const char*);
  Arm arm_ = reinterpret_cast<Arm>(::dlsym(RTLD_DEFAULT, "ulvo_fault_arm"));
  Count count_ = reinterpret_cast<Count>(::dlsym(RTLD_DEFAULT, "ulvo_fault_count"));
};

constexpr const char* kOps[] = {"write", "rename", "fsync"};

// Two versions: v2 changes the program and a file (to another size), keeps one, drops a file and
// a folder of files, and brings a file in a folder of its own.
fake::SignedGame version(std::uint32_t v) {
  std::vector<fake::GameFileSpec> files = {
      {"bin/game.exe", "#!/bin/sh\n# version " + std::to_string(v) + "\nexit 0\n"},
      {"data/keep.pak", std::string(600, 'k')},
  };
  if (v == 1) {
    files.push_back({"data/change.pak", std::string(500, 'c')});
    files.push_back({"data/gone.pak", std::string(300, 'g')});
    files.push_back({"old/deep/gone.txt", "dropped with its folders"});
  } else {
    files.push_back({"data/change.pak", std::string(700, 'C')});
    files.push_back({"new/deep/added.pak", std::string(400, 'n')});
  }
  return fake::make_signed_game({.game = "g1", .name = "Game g1", .version = v, .files = files, .chunk_size = 512});
}

std::vector<core::test::GameFile> files_of(const fake::SignedGame& g) {
  std::vector<core::test::GameFile> out;
  for (const auto& f : g.setup.files) out.push_back({f.path, f.bytes});
  return out;
}

// Copies a folder with its links and every file's last-write time, so that a hash cache still
// vouches for the copies.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  if (!fs::exists(fs::symlink_status(from))) return;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_symlink() && it->is_regular_file())
      fs::last_write_time(to / it->path().lexically_relative(from), it->last_write_time());
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(faults.loaded()) << "run through ctest: the fault library must be preloaded";
    put_file(outside() / "keep.txt", "outside the game folder");
    put_file(games() / "other/save.dat", "another game's file");
  }
  void TearDown() override { faults.disarm(); }

  fs::path games() const { return pc.dir.path() / "games"; }
  fs::path folder() const { return pc.game_folder("g1"); }
  fs::path outside() const { return pc.dir.path() / "outside"; }
  fs::path pristine() const { return pc.dir.path() / "pristine"; }

  // Everything the game's jobs must leave alone: the folder a link in the game folder leads to,
  // and the rest of the games folder.
  std::map<std::string, std::string> around() const {
    auto all = snapshot(games());
    std::erase_if(all, [](const auto& kv) { return kv.first == "g1" || kv.first.starts_with("g1/"); });
    for (auto& [path, what] : snapshot(outside())) all["outside/" + path] = what;
    return all;
  }

  void publish(const fake::SignedGame& g) {
    library.publish(g);
    store.put_all(g.chunks);
  }

  // Runs the command's job to its end; the stage of its last "download" event.
  std::string run(const std::string& command) {
    const std::size_t from = pc.app->events().size();
    auto a = pc.call(command, {{"id", "g1"}});
    EXPECT_TRUE(a.ok) << a.text;
    std::string end;
    auto ended = [&] {
      const auto all = pc.app->events();
      for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].name != "download") continue;
        const auto stage = json::parse_free(all[i].payload).value_or(json::Value::object()).value("stage", "");
        if (stage == "done" || stage == "cancelled") end = stage;
        if (stage == "installing") installing_ = true;
      }
      return !end.empty();
    };
    installing_ = false;
    notice_.clear();
    EXPECT_TRUE(pc.app->drain_until(ended)) << command << " never ended";
    EXPECT_TRUE(pc.app->drain_until([&] { return pc.c.use_count() == 1 && pc.c->claims.copy().empty(); }));
    pc.app->drain();
    const auto all = pc.app->events();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].name == "notice") notice_ = json::parse_free(all[i].payload).value_or(json::Value::object()).value("text", "");
    return end;
  }

  std::set<std::string> requested_since(std::size_t from) const {
    std::set<std::string> out;
    const auto all = store.requests();
    for (std::size_t i = from; i < all.size(); ++i) out.insert(all[i].hash);
    return out;
  }


  // The game starts, or is refused with the answer a game in that state gets.
  void expect_play(bool starts, bool installed) {
    auto a = pc.call("game_play", {{"id", "g1"}});
    if (starts) {
      EXPECT_TRUE(a.ok) << a.text;
      EXPECT_TRUE(pc.app->drain_until([&] { return pc.c->running.copy().empty(); }));
    } else {
      EXPECT_EQ(a.code(), installed ? "needs_repair" : "error") << a.text;
      if (!installed) {
        EXPECT_EQ(a.value["message"], "The game is not installed.");
      }
      pc.c->needs_repair.with([](auto& ids) { ids.clear(); });
    }
  }

  struct Scenario {
    const char* name;
    const char* command;
    const fake::SignedGame* before;  // what is installed first; none for a first install
    const fake::SignedGame& after;
    bool damage = false;             // a file of `before` damaged, its size and time kept
    bool no_exchange = false;        // a file system without RENAME_EXCHANGE
    std::vector<const char*> ops = {kOps[0], kOps[1], kOps[2]};
  };

  static constexpr const char* kDamaged = "data/keep.pak";

  // The pristine state of a scenario: `before` installed by a job, a link to a folder outside
  // made in the game folder, and the damage done.
  void make_pristine(const Scenario& s) {
    fs::remove_all(folder());
    if (s.before) {
      publish(*s.before);
      ASSERT_EQ(run("game_install"), "done");
    }
    fs::create_directories(folder());
    fs::create_symlink(outside(), folder() / "mods");
    if (s.damage) {
      const fs::path p = folder() / kDamaged;
      const auto when = fs::last_write_time(p);
      std::fstream(p, std::ios::binary | std::ios::in | std::ios::out).put('X');
      fs::last_write_time(p, when);
      ASSERT_TRUE(core::quick_check(folder(), *core::parse_manifest(s.before->manifest_bytes)));
    }
    publish(s.after);
    copy_tree(folder(), pristine());
  }

  std::map<std::string, std::string> want_files(const fake::SignedGame* g) const {
    std::map<std::string, std::string> want;
    if (g) want = expected_files(files_of(*g));
    want["mods"] = "link -> " + outside().string();
    return want;
  }

  // The game's files; beside the new version, without the dropped files that could not be moved
  // aside (they stay whole, as files the new version does not name).
  std::map<std::string, std::string> files_beside(const Scenario& s, bool new_version) const {
    auto files = game_files(folder());
    if (!new_version || !s.before || s.before == &s.after) return files;
    const auto want = want_files(&s.after);
    for (const auto& f : s.before->setup.files) {
      if (want.contains(f.path) || !files.contains(f.path) || files[f.path] != "file: " + f.bytes) continue;
      files.erase(f.path);
      for (fs::path p = fs::path(f.path).parent_path(); !p.empty(); p = p.parent_path())
        if (!want.contains(p.generic_string())) files.erase(p.generic_string());
    }
    return files;
  }

  // What one stopped run may leave, and the retry once space is back.
  void check_after_failure(const Scenario& s, const std::set<std::string>& needed, const std::string& end) {
    std::optional<core::Manifest> before_m;
    if (s.before) before_m = *core::parse_manifest(s.before->manifest_bytes);
    const auto after_m = core::parse_manifest(s.after.manifest_bytes);
    const std::optional<core::Manifest> record = core::read_installed(folder());
    const bool is_after = record == *after_m;
    ASSERT_TRUE(is_after || record == before_m) << "neither version is installed";
    auto files = files_beside(s, is_after);
    const auto want = want_files(is_after ? &s.after : s.before);
    bool intact = true;
    if (s.damage) {
      // The repair's one file is the damaged one or the right one; every other file is right.
      auto it = files.find(kDamaged);
      ASSERT_NE(it, files.end());
      intact = it->second == want.at(kDamaged);
      it->second = want.at(kDamaged);
    }
    EXPECT_EQ(files, want);
    const bool done_already = is_after && intact;
    // The user is told why.
    if (end == "cancelled") {
      EXPECT_TRUE(notice_.ends_with(": No space left on device")) << notice_;
    }
    if (record) {
      EXPECT_EQ(core::quick_check(folder(), *record), intact) << "for version " << record->version;
    }
    expect_play(record && intact, record.has_value());
    EXPECT_EQ(around(), around_);

    // A disk error keeps every chunk stored (in its chunk file, or whole in the stage), so a run
    // that got past its downloads kept them all, and the next attempt fetches exactly what is
    // missing.
    faults.disarm();
    const auto kept = core::test::stored_chunks(folder(), *after_m);
    if (end == "cancelled" && installing_ && !done_already) {
      EXPECT_EQ(kept, needed);
    }
    const std::size_t from = store.requests().size();
    const std::string again = run(s.command);
    EXPECT_TRUE(again == "done" || (s.damage && intact && again == "cancelled")) << again;
    std::set<std::string> missing;
    for (const auto& h : needed)
      if (!kept.contains(h) && !done_already) missing.insert(h);
    EXPECT_EQ(requested_since(from), missing);
    EXPECT_EQ(core::read_installed(folder()), *after_m);
    EXPECT_EQ(files_beside(s, true), want_files(&s.after));
    EXPECT_TRUE(core::quick_check(folder(), *after_m));
    EXPECT_EQ(around(), around_);
  }

  void sweep(const Scenario& s) {
    SCOPED_TRACE(s.name);
    make_pristine(s);
    around_ = around();
    const fs::path root = fs::weakly_canonical(folder());

    // A run without faults counts the calls and the chunks the job needs.
    copy_tree(pristine(), folder());
    std::size_t from = store.requests().size();
    faults.arm(root, {}, s.no_exchange);
    ASSERT_EQ(run(s.command), "done");
    std::map<std::string, long> counts;
    for (const char* op : s.ops) counts[op] = faults.count(op);
    faults.disarm();
    const std::set<std::string> needed = requested_since(from);
    EXPECT_EQ(core::read_installed(folder()), *core::parse_manifest(s.after.manifest_bytes));
    EXPECT_GT(counts["write"] + counts["rename"] + counts["fsync"], 0);

    for (const char* op : s.ops) {
      for (long k = 1; k <= counts[op]; ++k) {
        const std::string plan = std::string(op) + ":" + std::to_string(k) + ":full";
        SCOPED_TRACE(plan);
        copy_tree(pristine(), folder());
        faults.arm(root, plan, s.no_exchange);
        const std::string end = run(s.command);
        faults.disarm();
        check_after_failure(s, needed, end);
        if (HasFailure()) return;
      }
    }
  }

  Faults faults;
  test::DataFolderGuard data_folder;
  fake::FakeService fake;
  fake::FakeAuth auth{fake};
  fake::FakeLibrary library{fake, &auth};
  fake::ChunkStore store{fake};
  test::LibraryPc pc{fake, auth};
  std::map<std::string, std::string> around_;
  bool installing_ = false;  // the last run reached its assembly
  std::string notice_;       // and the notice it sent
};

TEST_F(FullDisk, AFirstInstall) {
  const auto v1 = version(1);
  sweep({.name = "install", .command = "game_install", .before = nullptr, .after = v1});
}

TEST_F(FullDisk, AnUpdate) {
  const auto v1 = version(1), v2 = version(2);
  sweep({.name = "update", .command = "game_install", .before = &v1, .after = v2});
}

// Where a file system cannot swap two names, the file being replaced goes aside first.
TEST_F(FullDisk, AnUpdateWithoutExchange) {
  const auto v1 = version(1), v2 = version(2);
  sweep({.name = "update without exchange",
         .command = "game_install",
         .before = &v1,
         .after = v2,
         .no_exchange = true,
         .ops = {"rename"}});
}

// The damage keeps the file's size and time: only the repair's own check finds it, and a cache
// that could not be saved must not go on vouching for the file.
TEST_F(FullDisk, ARepair) {
  const auto v2 = version(2);
  sweep({.name = "repair", .command = "game_repair", .before = &v2, .after = v2, .damage = true});
}

// Each of the data folder's files, rewritten while the disk fills at its k-th write, rename or
// forced write, still reads whole: as before, or as the writer meant it. A device key that could
// not be saved is not handed out.
TEST_F(FullDisk, TheDataFolderFilesStayWhole) {
  const auto listed = [](const char* id) {
    return ApiGame{.id = id, .name = id, .version = 1, .size = 0, .notes = {}, .access = true, .art = {}};
  };
  const fs::path root = fs::canonical(pc.file(""));
  // Something of the old content in each file, before the write under test.
  pc.c->settings.with([](Settings& st) { st.close_to_tray = false; });
  ASSERT_TRUE(apply_settings_patch(pc.c->settings, json::Value{{"close_to_tray", false}}));
  record_played(*pc.c, "old");
  record_history(*pc.c, Hist{.game = "old", .name = "Old", .version = 1, .bytes = 1});
  merge_updates(*pc.c, {listed("old")});

  struct Case {
    const char* file;
    std::function<void()> write;
    std::function<bool(bool& is_new)> whole;  // reads the file back: whole, and whether new
  };
  const Case cases[] = {
      {"settings.json",
       [&] { (void)apply_settings_patch(pc.c->settings, json::Value{{"close_to_tray", true}}); },
       [&](bool& is_new) {
         is_new = load_settings().close_to_tray;
         return load_settings().games_dir == settings_snapshot(*pc.c).games_dir;
       }},
      {"played.json", [&] { record_played(*pc.c, "new"); },
       [&](bool& is_new) {
         const auto played = load_played();
         is_new = played.contains("new");
         return played.contains("old");
       }},
      {"history.json", [&] { record_history(*pc.c, Hist{.game = "new", .name = "New", .version = 1, .bytes = 1}); },
       [&](bool& is_new) {
         const auto list = load_history();
         is_new = !list.empty() && list.front().game == "new";
         return !list.empty() && list.back().game == "old";
       }},
      {"updates.json", [&] { merge_updates(*pc.c, {listed("new")}); },
       [&](bool& is_new) {
         const auto list = load_updates();
         is_new = std::ranges::any_of(list, [](const Update& u) { return u.game == "new"; });
         return std::ranges::any_of(list, [](const Update& u) { return u.game == "old"; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string old_bytes = test::read_file(pc.file(c.file));
    faults.arm(root);
    c.write();
    std::map<std::string, long> counts;
    for (const char* op : kOps) counts[op] = faults.count(op);
    faults.disarm();
    EXPECT_GT(counts["write"], 0);
    EXPECT_GT(counts["rename"], 0);
    for (const char* op : kOps) {
      for (long k = 1; k <= counts[op]; ++k) {
        const std::string plan = std::string(op) + ":" + std::to_string(k) + ":full";
        SCOPED_TRACE(plan);
        put_file(pc.file(c.file), old_bytes);
        pc.c->settings.with([](Settings& st) { st.close_to_tray = false; });
        faults.arm(root, plan);
        c.write();
        faults.disarm();
        bool is_new = false;
        EXPECT_TRUE(c.whole(is_new));
        // Only a failed forced write after the rename leaves the new content.
        if (std::string_view(op) != "fsync") {
          EXPECT_FALSE(is_new);
        }
      }
    }
  }

  // device.bin is written once, when the key is made: whole, or not at all and no key.
  auto key = device_key();
  ASSERT_TRUE(key);
  const auto clean_counts = [&] {
    fs::remove(device_key_path());
    faults.arm(root);
    auto made = device_key();
    std::map<std::string, long> counts;
    for (const char* op : kOps) counts[op] = faults.count(op);
    faults.disarm();
    EXPECT_TRUE(made);
    return counts;
  }();
  for (const char* op : kOps) {
    for (long k = 1; k <= clean_counts.at(op); ++k) {
      const std::string plan = std::string(op) + ":" + std::to_string(k) + ":full";
      SCOPED_TRACE(plan);
      fs::remove(device_key_path());
      faults.arm(root, plan);
      auto made = device_key();
      faults.disarm();
      if (!made) {
        EXPECT_FALSE(device_key_exists());
        continue;
      }
      auto again = device_key();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->pub, made->pub);
    }
  }
}

}  // namespace
