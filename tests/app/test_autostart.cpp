/*
 * Checks the start-at-login entry from its text to its file on disk. Entry texts are parsed back
 * with GLib through the same layers a desktop session applies, so a path counts as correct only if
 * it comes out unchanged as the first argument. Other tests redirect HOME and XDG_CONFIG_HOME to a
 * temporary folder before anything is written, which keeps the user's own settings out of it. The
 * last test runs a real child process and changes its program file underneath it, to see when the
 * path behind its exe link is still usable.
 */
#include "platform/autostart.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "temp_dir.hpp"
#include "wait.hpp"

using namespace ulvo;
namespace fs = std::filesystem;

namespace {

// Reads an entry back the way a desktop session starts it: the key file's string value, then the
// field codes (we write none, so only %% may appear), then the shell-style argument split.
std::vector<std::string> exec_argv(const std::string& entry) {
  // Each return below has to free the key file and any GError itself, since these are plain C
  // objects. A failure is recorded and an incomplete or empty list returned, which then fails the
  // caller's comparison too.
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> argv;
  GError* err = nullptr;
  if (!g_key_file_load_from_data(kf, entry.data(), entry.size(), G_KEY_FILE_NONE, &err)) {
    ADD_FAILURE() << "key file: " << err->message;
    g_error_free(err);
    g_key_file_free(kf);
    return argv;
  }
  char* group = g_key_file_get_start_group(kf);
  EXPECT_STREQ(group, "Desktop Entry");
  g_free(group);
  for (const char* key : {"Type", "Name"}) EXPECT_TRUE(g_key_file_has_key(kf, "Desktop Entry", key, nullptr)) << key;
  // Undoes the key file's own backslash escapes, the first of the layers. The string returned is a
  // separate allocation, so the key file can be freed at once.
  char* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &err);
  g_key_file_free(kf);
  if (!exec) {
    ADD_FAILURE() << "Exec: " << err->message;
    g_error_free(err);
    return argv;
  }
  std::string expanded;
  // Turns each %% into a single %, so 100%% becomes 100%. Looking at p[1] stays within the string,
  // because after the last character it reads the closing NUL, and a lone % at the end is reported
  // like a field code.
  for (const char* p = exec; *p; ++p) {
    if (*p == '%') {
      if (p[1] != '%') {
        ADD_FAILURE() << "a field code in Exec: " << exec;
        break;
      }
      ++p;
    }
    expanded += *p;
  }
  g_free(exec);
  int argc = 0;
  char** parts = nullptr;
  // The last layer removes shell quoting and splits into arguments. The error pointer is still
  // null here, as GLib requires, because the earlier failures have already returned.
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &parts, &err)) {
    ADD_FAILURE() << "shell split of " << expanded << ": " << err->message;
    g_error_free(err);
    return argv;
  }
  // The strings are copied before the C array that holds them is freed.
  argv.assign(parts, parts + argc);
  g_strfreev(parts);
  return argv;
}

// Each path stresses one or more layers: spaces and quotes the argument split, percent signs the
// field codes, backslashes both the key file and the shell rules. The result must be exactly two
// arguments, so a space that splits the path fails as surely as a lost character.
TEST(AutostartEntry, ExecReadsBackAsTheProgramAndTray) {
  const char* programs[] = {
      "/usr/bin/ulvo",
      "/home/me/My Games/ULVO/ulvo",
      "/opt/it's \"quoted\"/ulvo",
      "/opt/$HOME/${X}/ulvo",
      "/opt/100%/%f %%u/ulvo",
      "/opt/back\\slash\\\\twice/ulvo",
      "/opt/`id`;|&<>*?#~()/ulvo",
      "/opt/caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC/ulvo",
      "/opt/ all of \"$`\\%' them /ulvo ",
  };
  for (const char* program : programs) {
    auto entry = platform::autostart_entry(program);
    ASSERT_TRUE(entry) << program;
    EXPECT_EQ(exec_argv(*entry), (std::vector<std::string>{program, "--tray"})) << *entry;
  }
}

// A raw line break would end the Exec value and start a new line, as the second row shows with its
// own Exec key. The control characters tested include tab and DEL. The lone byte E9 is Latin-1 and
// not valid UTF-8, so it has a reason of its own.
TEST(AutostartEntry, RefusesPathsTheEntryCannotHold) {
  const std::pair<std::string, platform::EntryRefusal> cases[] = {
      {"/opt/two\nlines/ulvo", platform::EntryRefusal::ControlCharacter},
      {"/opt/x\nExec=/bin/evil", platform::EntryRefusal::ControlCharacter},
      {"/opt/cr\r/ulvo", platform::EntryRefusal::ControlCharacter},
      {"/opt/tab\t/ulvo", platform::EntryRefusal::ControlCharacter},
      {"/opt/bell\x07/ulvo", platform::EntryRefusal::ControlCharacter},
      {"/opt/del\x7F/ulvo", platform::EntryRefusal::ControlCharacter},
      {"/opt/latin1-caf\xE9/ulvo", platform::EntryRefusal::NotUtf8},
  };
  for (const auto& [program, why] : cases) {
    auto entry = platform::autostart_entry(program);
    ASSERT_FALSE(entry) << program;
    EXPECT_EQ(entry.error(), why) << program;
  }
}

TEST(AutostartEntry, FolderFollowsXdgConfigHome) {
  test::TempDir t;
  test::ScopedEnv home("HOME", (t.path() / "home").c_str());
  {
    test::ScopedEnv x("XDG_CONFIG_HOME", (t.path() / "cfg").c_str());
    EXPECT_EQ(platform::autostart_dir(), t.path() / "cfg" / "autostart");
  }
  // An empty or relative value counts as not set, and the folder under HOME is used instead. HOME
  // points into the temporary folder as well, so the fallback is predictable.
  for (const char* ignored : {"", "relative/cfg"}) {
    test::ScopedEnv x("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(platform::autostart_dir(), t.path() / "home" / ".config" / "autostart") << ignored;
  }
  test::ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(platform::autostart_dir(), t.path() / "home" / ".config" / "autostart");
}

TEST(AutostartEntry, WriteAndRemove) {
  test::TempDir t;
  test::ScopedEnv x("XDG_CONFIG_HOME", (t.path() / "cfg").c_str());
  const fs::path file = t.path() / "cfg" / "autostart" / "ULVO.desktop";

  auto program = platform::running_program();
  ASSERT_TRUE(program);
  // Compares the files themselves and not the path text, so a different spelling of the same path
  // would still pass.
  EXPECT_TRUE(fs::equivalent(*program, "/proc/self/exe"));
  auto entry = platform::autostart_entry(*program);
  ASSERT_TRUE(entry);
  // These calls return an error that is false on success, which is why success is checked with
  // ASSERT_FALSE and EXPECT_FALSE.
  ASSERT_FALSE(platform::write_autostart_entry(*entry)) << "the folder is made when missing";
  EXPECT_EQ(test::read_file(file), *entry);

  EXPECT_FALSE(platform::remove_autostart_entry());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(platform::remove_autostart_entry()) << "an entry that is not there is no error";

  // Any other failure is one (a folder where the entry should be cannot be unlinked).
  fs::create_directories(file / "inside");
  EXPECT_TRUE(platform::remove_autostart_entry());
  // The refused removal must leave the folder in place, not clear it away with its contents.
  EXPECT_TRUE(fs::is_directory(file));
}

// A program file replaced while its process runs (an update): the exe link then names a file
// that is gone or another program, and start at login must not point at it.
TEST(AutostartEntry, AProgramFileReplacedWhileRunningIsRefused) {
  test::TempDir t;
  const fs::path program = t.path() / "ulvo-copy";
  // A private copy of a system program can be deleted and replaced without touching the installed
  // one. Its 60 second run outlasts the checks, and the child is killed and reaped at the end.
  fs::copy_file("/bin/sleep", program);
  pid_t pid = 0;
  char arg0[] = "ulvo-copy", arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, nullptr), 0);
  const fs::path link = "/proc/" + std::to_string(pid) + "/exe";
  // Until the child has called exec, its link names this test program.
  std::error_code ec;
  // The overload with an error code doesn't throw, so a link that can't be read yet just means
  // another round of waiting.
  test::wait_until([&] { return fs::read_symlink(link, ec) == program; });

  // The rows share one file and must run in this order. Linux refuses to open a running program's
  // file for writing, so the replacement can be created only after the second row has removed the
  // original.
  struct Case {
    const char* name;
    void (*change)(const fs::path&);
    bool usable;
  } cases[] = {
      {"in place", [](const fs::path&) {}, true},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, false},
      {"replaced by another file", [](const fs::path& p) { std::ofstream(p) << "#!/bin/sh\n"; }, false},
  };
  for (const auto& c : cases) {
    c.change(program);
    auto found = platform::program_behind(link);
    EXPECT_EQ(found.has_value(), c.usable) << c.name;
    if (found) {
      EXPECT_EQ(*found, program) << c.name;
    } else {
      // The third row gives this error too, although a file exists at the path again: it is not
      // the file the process runs.
      EXPECT_EQ(found.error(), std::errc::no_such_file_or_directory) << c.name;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
