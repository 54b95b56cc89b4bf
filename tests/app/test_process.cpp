// The process layer, run for real with small shell scripts standing in for games.
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.hpp"

namespace ulvo::platform {
namespace {

using test::TempDir;

class ProcessTest : public ::testing::Test {
 protected:
  // A game that writes what it was given and what it inherited, then exits.
  std::filesystem::path write_game(const std::string& name, mode_t mode) {
    const auto game = dir / name;
    std::ofstream(game) << "#!/bin/sh\n"
                        << "out='" << out.string() << "'\n"
                        << "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
                        << "  printf 'cwd=%s\\n' \"$(pwd -P)\"\n"
                        << "  printf 'fds=%s\\n' \"$(ls -l /proc/$$/fd)\"\n"
                        << "  printf 'sigmask=%s\\n' \"$(grep SigBlk /proc/$$/status | cut -f2)\"\n"
                        << "  printf 'ignored=%s\\n' \"$(grep SigIgn /proc/$$/status | cut -f2)\"\n"
                        << "} > \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\n";
    ::chmod(game.c_str(), mode);
    return game;
  }

  // The game's report, once it exists.
  std::string report() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return test::read_file(out);
  }

  TempDir dir;
  std::filesystem::path out = dir / "report";
};

TEST_F(ProcessTest, ArgumentsArriveExactlyInTheGameFolderWithNothingInherited) {
  std::filesystem::create_directories(dir / "game folder");
  const auto game = write_game("game folder/run.sh", 0755);
  // A descriptor of ours without close-on-exec, and a signal we ignore and one we block: the
  // game must see none of them.
  const int leaked = ::open((dir / "leak-marker").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {};
  struct sigaction old_usr1 {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto p = start_process({.program = game,
                          .args = {"--level 2", "", "$(touch pwned) `x` 'q' \"r\"|s;", "ü"},
                          .folder = dir / "game folder"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::close(leaked);
  ASSERT_TRUE(p) << p.error();
  p->wait();

  std::ostringstream want;
  want << "[--level 2]\n[]\n[$(touch pwned) `x` 'q' \"r\"|s;]\n[ü]\n"
       << "cwd=" << std::filesystem::canonical(dir / "game folder").string() << "\n";
  const std::string got = report();
  EXPECT_EQ(got.substr(0, want.str().size()), want.str());
  // The listing works (it shows the report the game writes to) and holds nothing of ours.
  EXPECT_NE(got.find("report.tmp"), std::string::npos) << got;
  EXPECT_EQ(got.find("leak-marker"), std::string::npos) << got;
  EXPECT_NE(got.find("sigmask=0000000000000000\n"), std::string::npos) << got;
  // SIGUSR1 is no longer ignored (signals 32 and 33 belong to the C library and stay as it keeps them).
  const auto at = got.find("ignored=");
  ASSERT_NE(at, std::string::npos) << got;
  const auto ignored = std::stoull(got.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << got;
  EXPECT_FALSE(std::filesystem::exists(dir / "game folder" / "pwned"));
}

TEST_F(ProcessTest, AProgramWithoutAnExecuteBitGetsOne) {
  const auto game = write_game("run.sh", 0644);
  auto p = start_process({.program = game, .args = {}, .folder = dir.path()});
  ASSERT_TRUE(p) << p.error();
  p->wait();
  EXPECT_NE(report().find("cwd="), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(game.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ProcessTest, StartFailuresCarryTheSystemsText) {
  const auto game = write_game("run.sh", 0755);
  struct Case {
    Launch launch;
    std::string text;
  } cases[] = {
      {{.program = dir / "missing", .args = {}, .folder = dir.path()}, "No such file or directory"},
      {{.program = game, .args = {}, .folder = dir / "no folder"}, "No such file or directory"},
      {{.program = dir.path(), .args = {}, .folder = dir.path()}, "Permission denied"},
  };
  for (const auto& c : cases) {
    auto p = start_process(c.launch);
    ASSERT_FALSE(p) << c.launch.program;
    EXPECT_EQ(p.error(), c.text) << c.launch.program;
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(ProcessTest, WaitReturnsWhenTheGameEndsHoweverItEnds) {
  const auto game = dir / "long.sh";
  std::ofstream(game) << "#!/bin/sh\nexec sleep 600\n";
  ::chmod(game.c_str(), 0755);
  auto p = start_process({.program = game, .args = {}, .folder = dir.path()});
  ASSERT_TRUE(p) << p.error();
  const pid_t pid = p->pid();
  std::thread killer([pid] { ::kill(pid, SIGKILL); });
  p->wait();  // returns only once the child is gone
  killer.join();
  EXPECT_EQ(p->pid(), -1);
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: not even a zombie is left
}

}  // namespace
}  // namespace ulvo::platform
