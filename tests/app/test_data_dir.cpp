/*
 * Checks where the program keeps its data and how files are written there. The folder tests go
 * from the environment or an explicit set of sources to a base folder, and from there to a private
 * ULVO folder or a refusal. The write tests cover write_atomic, which fills a temporary file
 * beside the target and then puts it in the target's place. It returns an error, so a true result
 * means that the write failed and ASSERT_FALSE asks for success.
 */
#include "base/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "state.hpp"
#include "temp_dir.hpp"

using namespace ulvo;
namespace fs = std::filesystem;

namespace {

TEST(DataDir, FolderMapping) {
  test::TempDir t;
  {
    test::ScopedEnv a("LOCALAPPDATA", (t.path().string() + "/").c_str());
    EXPECT_EQ(data_dir(), t.path() / "ULVO");
    EXPECT_TRUE(fs::is_directory(t.path() / "ULVO"));
    struct stat st{};
    ASSERT_EQ(::stat((t.path() / "ULVO").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  {
    // A relative or empty LOCALAPPDATA is not trusted; XDG_DATA_HOME comes next, then HOME.
    test::ScopedEnv a("LOCALAPPDATA", "relative/path");
    test::ScopedEnv x("XDG_DATA_HOME", (t.path() / "xdg").c_str());
    EXPECT_EQ(data_dir(), t.path() / "xdg" / "ULVO");
  }
  {
    test::ScopedEnv a("LOCALAPPDATA", nullptr);
    test::ScopedEnv x("XDG_DATA_HOME", "");
    test::ScopedEnv h("HOME", (t.path() / "home").c_str());
    EXPECT_EQ(data_dir(), t.path() / "home" / ".local" / "share" / "ULVO");
    // rfind with position 0 looks at the start of the string only and returns 0 on a match, so
    // "not 0" means the path does not begin with ULVO in the temporary folder.
    EXPECT_NE(data_dir().string().rfind(fs::temp_directory_path().string() + "/ULVO", 0), 0u);
  }
}

TEST(DataDir, BaseFolderSources) {
  using S = DataDirSources;
  // The sources are given in order of rank: LOCALAPPDATA, XDG_DATA_HOME, HOME, passwd entry. The
  // first absolute one wins. The first two are used as they are; the last two get .local/share
  // added, so "/h" becomes "/h/.local/share".
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    S sources;
    std::optional<fs::path> base;
  } cases[] = {
      {"LOCALAPPDATA first", S{"/l", "/x", "/h", "/p"}, fs::path("/l")},
      {"relative LOCALAPPDATA", S{"rel", "/x", "/h", "/p"}, fs::path("/x")},
      {"empty LOCALAPPDATA", S{"", "/x", "/h", "/p"}, fs::path("/x")},
      {"XDG_DATA_HOME", S{none, "/x", "/h", "/p"}, fs::path("/x")},
      {"relative XDG_DATA_HOME", S{none, "x", "/h", "/p"}, fs::path("/h/.local/share")},
      {"HOME", S{none, none, "/h", "/p"}, fs::path("/h/.local/share")},
      {"relative HOME", S{none, none, "h", "/p"}, fs::path("/p/.local/share")},
      {"only the passwd entry", S{none, none, none, "/p"}, fs::path("/p/.local/share")},
      {"relative passwd entry", S{none, none, none, "p"}, std::nullopt},
      {"nothing at all", S{none, none, none, none}, std::nullopt},
      {"only relative ones", S{"ULVO", ".", "", "home"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(data_dir_base(c.sources), c.base) << c.name;
}

TEST(DataDir, WithoutAnAbsoluteBaseTheFolderIsRefusedNotMadeWhereTheProgramRuns) {
  test::TempDir t;
  const fs::path cwd = fs::current_path();
  // A relative folder created by mistake would land in this empty directory, where the last check
  // finds it.
  fs::current_path(t.path());
  auto refused = find_data_dir(DataDirSources{"ULVO-here", std::nullopt, std::string("home"), std::nullopt});
  // The working directory belongs to the whole process, so it is put back before an assertion can
  // leave the test.
  fs::current_path(cwd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ULVO cannot tell where to keep its data. Set HOME or XDG_DATA_HOME to an absolute folder.");
  EXPECT_TRUE(fs::is_empty(t.path()));
}

TEST(DataDir, AFolderOpenToOthersIsMadePrivateAndAnotherUsersIsRefused) {
  test::TempDir t;
  test::ScopedEnv a("LOCALAPPDATA", t.path().c_str());
  const fs::path dir = t.path() / "ULVO";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(find_data_dir().value(), dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without root the test ends here, with the checks above already done.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ::chmod(dir.c_str(), 0777);
  // Root could write into this folder whoever owns it, and the mode is open to all, so the refusal
  // must come from the owner and not from a failed write.
  auto refused = find_data_dir();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The data folder " + dir.string() +
                                 " belongs to another user. Remove it, or set XDG_DATA_HOME to a folder of your own.");
  EXPECT_TRUE(write_atomic(data_dir() / "device.bin", "seed")) << "nothing is written into it";
  // Neither the target nor the temporary file may appear: the write has to stop before its first
  // step.
  EXPECT_FALSE(fs::exists(dir / "device.bin"));
  EXPECT_FALSE(fs::exists(dir / "device.tmp"));
}

TEST(DataDir, UncreatableFolderStillGivesThePathAndTheWriteFails) {
  test::TempDir t;
  std::ofstream(t / "blocker") << "x";  // a file where the base folder should be
  test::ScopedEnv a("LOCALAPPDATA", (t.path() / "blocker").c_str());
  fs::path d = data_dir();
  EXPECT_EQ(d, t.path() / "blocker" / "ULVO");
  // data_dir still gives a path when the folder cannot be made; the failure comes out here, at the
  // write.
  EXPECT_TRUE(write_atomic(d / "settings.json", "{}"));
}

TEST(WriteAtomic, TemporaryNames) {
  // The last extension is replaced, so a.b.json becomes a.b.tmp. A name without one gets .tmp
  // added, and so does .cfg, because a leading dot does not start an extension.
  const std::pair<const char*, const char*> cases[] = {
      {"/d/settings.json", "/d/settings.tmp"}, {"/d/device.bin", "/d/device.tmp"},
      {"/d/a.b.json", "/d/a.b.tmp"},           {"/d/notes", "/d/notes.tmp"},
      {"/d/.cfg", "/d/.cfg.tmp"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(temp_path_for(in), fs::path(out)) << in;
}

TEST(WriteAtomic, CreatesParentsReplacesWholeAndIsPrivate) {
  test::TempDir t;
  fs::path target = t / "a/b/settings.json";
  ASSERT_FALSE(write_atomic(target, "first"));
  ASSERT_FALSE(write_atomic(target, "second, longer"));
  EXPECT_EQ(test::read_file(target), "second, longer");
  EXPECT_FALSE(fs::exists(t / "a/b/settings.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Whatever another program left at the temporary name is replaced, never written into: not the
// file a link leads to, nor a file whose mode would then stay.
TEST(WriteAtomic, WhatStandsAtTheTemporaryNameIsReplacedNotWrittenThrough) {
  struct Case {
    const char* name;
    // Puts something at the temporary name before the write. The lambdas capture nothing, so they
    // fit a plain function pointer.
    void (*plant)(const fs::path& tmp, const fs::path& victim);
  } cases[] = {
      {"a hard link to another file", [](const fs::path& tmp, const fs::path& victim) { fs::create_hard_link(victim, tmp); }},
      {"a symbolic link to another file", [](const fs::path& tmp, const fs::path& victim) { fs::create_symlink(victim, tmp); }},
      {"a file open to everyone", [](const fs::path& tmp, const fs::path&) {
         std::ofstream(tmp) << "left over";
         fs::permissions(tmp, fs::perms(0666));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir t;
    const fs::path target = t / "settings.json";
    std::ofstream(t / "victim") << "keep";
    // Differs from the 0600 expected of the target, so a target that took over the victim's file
    // would show in the mode.
    fs::permissions(t / "victim", fs::perms(0644));
    c.plant(temp_path_for(target), t / "victim");
    ASSERT_FALSE(write_atomic(target, "new content"));
    EXPECT_EQ(test::read_file(t / "victim"), "keep");
    EXPECT_EQ(test::read_file(target), "new content");
    struct stat st {};
    // lstat looks at the name itself; stat would follow a symbolic link and report the regular
    // file behind it.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u) << "the target shares its data with no other name";
    // symlink_status is needed for the same reason: a link left behind counts as existing even if
    // it leads nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_path_for(target))));
  }
}

TEST(WriteAtomic, AReaderNeverSeesATornFile) {
  test::TempDir t;
  fs::path target = t / "played.json";
  // The two differ in length and letter, so an empty, cut or mixed file equals neither.
  const std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
  // Written before the reader starts, so there is a whole file from its first read on.
  ASSERT_FALSE(write_atomic(target, a));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string s = test::read_file(target);
      reads.fetch_add(1);
      if (s != a && s != b) bad.fetch_add(1);
    }
  });
  // Even rounds write b and odd ones a, so the content changes with each write, beginning with b
  // over a.
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(write_atomic(target, i % 2 ? a : b));
  stop = true;
  reader.join();
  // With no read at all, the count of bad ones would be 0 and prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

TEST(GameDir, FollowsTheCurrentSetting) {
  Settings s;
  s.games_dir = "/games/";
  auto c = Core::create(CoreParts{.settings = s});
  EXPECT_EQ(game_dir(*c, "alpha"), fs::path("/games/alpha"));
  // Changed on the living Core: the next game_dir call must use the new folder and not one
  // remembered from the first call.
  c->settings.with([](Settings& st) { st.games_dir = "/other"; });
  EXPECT_EQ(game_dir(*c, "alpha"), fs::path("/other/alpha"));
}

}  // namespace
