// The crash sweep: a small update is run in a child program whose k-th rename, fsync, write,
// unlink or rmdir fails or kills it, for every k. A failed run leaves the old version or the new
// one whole, as installed.json says, with a quick check that holds; a killed one may also stop
// while the files move, with the old record and every file whole in one version or the other. A
// repair then restores the new version, and nothing outside the game folder has changed. A kill
// keeps the page cache, so the child also records, per path, what was written, forced, renamed
// and removed, and every run must keep the order the store promises (see fault_inject.c): bytes
// forced before their rename, every changed folder forced before the installed.json rename, the
// record renamed last.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "store_fixture.hpp"
#include "ulvo/core/verify.hpp"

extern char** environ;

namespace ulvo::core::test {
namespace {

using ::testing::ElementsAre;

const std::vector<GameFile> kOld = {
    {"game.exe", "program, version one, long enough for two chunks"},
    {"keep.txt", "the same in both versions"},
    {"change.bin", "old bytes of a file that changes"},
    {"old/deeper/gone.txt", "dropped by the update, with its folders"},
    {"gone.txt", "dropped at the top"},
};
const std::vector<GameFile> kNew = {
    {"game.exe", "program, version two, long enough for two chunks"},
    {"keep.txt", "the same in both versions"},
    {"change.bin", "new bytes"},
    {"new/added.txt", "a file the update brings"},
    {"new/deep/er/more.txt", "and one in folders it makes"},
};

std::map<std::string, std::string> by_path(const std::vector<GameFile>& files) {
  std::map<std::string, std::string> out;
  for (const auto& f : files) out[f.path] = "file: " + f.bytes;
  return out;
}

class CrashSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    put_file(outside() / "keep.txt", "outside the game folder");
    fs::create_directories(outside() / "empty");
    for (const auto& [hash, bytes] : new_.compressed) put_file(tmp_.path() / "chunks" / hash, bytes);
    put_file(manifest_file(), manifest_to_json(new_.m));
    MapFetcher f(old_);
    ASSERT_TRUE(install(pristine(), old_, f));
    // A link the user made inside the game folder, leading outside.
    fs::create_symlink(outside(), pristine() / "mods");
    around_ = snapshot_around();
  }

  fs::path game() const { return tmp_.path() / "game"; }
  fs::path pristine() const { return tmp_.path() / "pristine"; }
  fs::path outside() const { return tmp_.path() / "outside"; }
  fs::path manifest_file() const { return tmp_.path() / "new.json"; }

  // Everything in the test's folder but the game folder itself.
  std::map<std::string, std::string> snapshot_around() const {
    auto all = snapshot(tmp_.path());
    std::erase_if(all, [](const auto& kv) { return kv.first == "game" || kv.first.starts_with("game/"); });
    return all;
  }

  void reset() {
    fs::remove_all(game());
    fs::copy(pristine(), game(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  fs::path order_report() const { return tmp_.path() / "order-report"; }

  // What the order checks reported for the last run, one break per line.
  std::string order_breaks() const {
    return fs::exists(order_report()) ? read_all(order_report()) : std::string();
  }

  // Dropped files that could not be moved aside stay as whole files of the old version, with
  // their folders: the store ignores that failure by design.
  void drop_removal_leftovers(std::map<std::string, std::string>& files) const {
    const auto new_files = by_path(kNew);
    for (const GameFile& f : kOld) {
      if (new_files.contains(f.path)) continue;
      auto it = files.find(f.path);
      if (it != files.end() && it->second == "file: " + f.bytes) files.erase(it);
      for (fs::path p = fs::path(f.path).parent_path(); !p.empty(); p = p.parent_path())
        if (!expected_files(kNew).contains(p.generic_string())) files.erase(p.generic_string());
    }
  }

  // The game's files; with the new version in place, without what a failed move aside left.
  std::map<std::string, std::string> files_now(bool new_version) const {
    auto files = game_files(game());
    if (removal_fault_ && new_version) drop_removal_leftovers(files);
    return files;
  }

  // Runs the install in the child under the fault library; returns the wait status.
  int run_child(const std::string& fault, const fs::path& counts = {}, bool ignore_syncfs = false) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("LD_PRELOAD=") && !v.starts_with("ASAN_OPTIONS=") && !v.starts_with("ULVO_FAULT"))
        env.emplace_back(v);
    }
    env.push_back(std::string("LD_PRELOAD=") + ULVO_FAULT_LIB);
    // The library comes before the sanitizer runtime in the load order, which is fine here.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    if (!fault.empty()) env.push_back("ULVO_FAULT=" + fault);
    if (!counts.empty()) env.push_back("ULVO_FAULT_COUNTS=" + counts.string());
    fs::create_directories(game());
    fs::remove(order_report());
    env.push_back("ULVO_ORDER_ROOT=" + fs::canonical(game()).string());
    env.push_back("ULVO_ORDER_REPORT=" + order_report().string());
    if (ignore_syncfs) env.push_back("ULVO_ORDER_IGNORE_SYNCFS=1");
    if (no_exchange_) env.push_back("ULVO_FAULT_NO_EXCHANGE=1");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = ULVO_CRASH_CHILD, a1 = game().string(), a2 = manifest_file().string(),
                a3 = (tmp_.path() / "chunks").string();
    char* argv[] = {prog.data(), a1.data(), a2.data(), a3.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  StoreResult<VerifyReport> verify(const Game& g) {
    ProgressLog log;
    CancelFlag cancel{false};
    return verify_install(game(), g.m, log, cancel);
  }

  // The state a stopped install left must be one the record accounts for: never neither version.
  void check_left_state(bool killed) {
    const std::optional<Manifest> record = read_installed(game());
    ASSERT_TRUE(record == old_.m || record == new_.m);
    const auto files = files_now(record == new_.m);
    const auto old_files = by_path(kOld), new_files = by_path(kNew);
    for (const auto& [path, what] : files) {
      if (what == "dir" || path == "mods") continue;
      const bool whole = (old_files.contains(path) && old_files.at(path) == what) ||
                         (new_files.contains(path) && new_files.at(path) == what);
      EXPECT_TRUE(whole) << path << " holds " << what;
    }
    // A record of the new version comes with its signed pair, whole.
    if (record == new_.m) {
      EXPECT_EQ(read_all(game() / ".ulvo/signed.json"), manifest_to_json(new_.m));
      EXPECT_EQ(read_all(game() / ".ulvo/signed.sig"), std::string(64, '\x5A'));
    }
    const Game& g = record == old_.m ? old_ : new_;
    auto want = expected_files(record == old_.m ? kOld : kNew);
    want["mods"] = "link -> " + outside().string();
    // Killed while the files moved: the old record stands over files of both versions.
    if (killed && record == old_.m && files != want) return;
    EXPECT_EQ(files, want) << "version " << g.m.version;
    auto report = verify(g);
    ASSERT_TRUE(report);
    if (removal_fault_) report->extra.clear();
    EXPECT_EQ(*report, VerifyReport{}) << "version " << g.m.version;
    EXPECT_TRUE(quick_check(game(), g.m)) << "version " << g.m.version;
  }

  void check_repair() {
    ASSERT_TRUE(verify(new_));
    MapFetcher f(new_);
    ProgressLog log;
    CancelFlag cancel{false};
    const std::string bytes = manifest_to_json(new_.m);
    const std::vector<std::uint8_t> signature(64, 0x5A);
    auto repaired = install_manifest(game(), new_.m, f, log, cancel, {bytes, signature});
    ASSERT_TRUE(repaired) << error_text(repaired);
    auto want = expected_files(kNew);
    want["mods"] = "link -> " + outside().string();
    EXPECT_EQ(files_now(true), want);
    auto report = verify(new_);
    ASSERT_TRUE(report);
    if (removal_fault_) report->extra.clear();
    EXPECT_EQ(*report, VerifyReport{});
    EXPECT_TRUE(quick_check(game(), new_.m));
    EXPECT_EQ(read_installed(game()), new_.m);
    EXPECT_THAT(meta_entries(game()), ElementsAre("hashes.json", "installed.json", "signed.json", "signed.sig"));
  }

  ulvo::test::TempDir tmp_;
  const Game old_ = make_game(kOld, 32, 1);
  const Game new_ = make_game(kNew, 32, 2);
  std::map<std::string, std::string> around_;
  bool removal_fault_ = false;
  bool no_exchange_ = false;  // a file system without RENAME_EXCHANGE

  void sweep(std::vector<const char*> ops) {
    // A clean run counts the calls, and shows the fault library is really in place.
    reset();
    const fs::path counts_file = tmp_.path() / "counts";
    const int clean = run_child("", counts_file);
    ASSERT_TRUE(WIFEXITED(clean) && WEXITSTATUS(clean) == 0) << clean;
    EXPECT_EQ(order_breaks(), "");
    std::map<std::string, long> counts;
    {
      std::ifstream in(counts_file);
      std::string op;
      long n = 0;
      while (in >> op >> n) counts[op] = n;
    }
    fs::remove(counts_file);
    ASSERT_EQ(counts.size(), 5u);
    EXPECT_GE(counts["rename"], 5);
    EXPECT_GE(counts["fsync"], 3);   // the file system before and after the moves, .ulvo after the record
    EXPECT_GE(counts["write"], 5);
    EXPECT_GE(counts["unlink"], 3);  // the chunk files, the swapped-out metadata, ...
    EXPECT_GE(counts["rmdir"], 2);   // chunks, stage and what went aside
    check_left_state(false);
    EXPECT_EQ(snapshot_around(), around_);

    for (const char* op : ops) {
      removal_fault_ = std::string_view(op) == "rename";
      for (long k = 1; k <= counts[op]; ++k) {
        for (const char* mode : {"fail", "kill"}) {
          const std::string fault = std::string(op) + ":" + std::to_string(k) + ":" + mode;
          SCOPED_TRACE(fault);
          reset();
          const int status = run_child(fault);
          if (std::string_view(mode) == "kill") {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
          } else {
            ASSERT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)) << status;
          }
          EXPECT_EQ(order_breaks(), "");
          check_left_state(std::string_view(mode) == "kill");
          EXPECT_EQ(snapshot_around(), around_);
          check_repair();
          EXPECT_EQ(snapshot_around(), around_);
          if (HasFailure()) return;
        }
      }
    }
  }
};

TEST_F(CrashSweep, EveryRenameFsyncWriteAndRemovalFailingOrKilled) {
  sweep({"rename", "fsync", "write", "unlink", "rmdir"});
}

// Where the file system cannot swap two names, a replaced file goes aside first: more renames,
// each of which may fail or be the last.
TEST_F(CrashSweep, RenamesOnAFileSystemWithoutExchange) {
  no_exchange_ = true;
  sweep({"rename"});
}

// The order checks can fail: with syncfs counted as forcing nothing, the staged files are renamed
// and the record written before anything of theirs reached the disk.
TEST_F(CrashSweep, OrderChecksSeeAMissingSync) {
  reset();
  const int status = run_child("", {}, true);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string breaks = order_breaks();
  EXPECT_NE(breaks.find("renamed before its bytes were forced: game.exe"), std::string::npos) << breaks;
  EXPECT_NE(breaks.find("renamed before its bytes were forced: new/added.txt"), std::string::npos) << breaks;
  EXPECT_NE(breaks.find("folder not forced before the record: new/deep"), std::string::npos) << breaks;
  EXPECT_NE(breaks.find("folder not forced before the record: .\n"), std::string::npos) << breaks;
  EXPECT_NE(breaks.find("bytes not forced before the record: .ulvo/hashes.json"), std::string::npos) << breaks;
  EXPECT_NE(breaks.find("bytes not forced before the record: .ulvo/signed.json"), std::string::npos) << breaks;
}

}  // namespace
}  // namespace ulvo::core::test
