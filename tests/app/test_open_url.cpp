// The xdg-open layer, run for real against a stand-in xdg-open found on PATH.
#include "platform/open_url.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "temp_dir.hpp"

namespace ulvo::platform {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

class OpenUrl : public ::testing::Test {
 protected:
  // An xdg-open that writes its arguments, one a line, to a file and then runs `then`.
  void install(const std::string& then) {
    const auto script = dir / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir / "args").string()
                          << "'\n" << then << "\n";
    ::chmod(script.c_str(), 0755);
  }
  std::string args() { return test::read_file(dir / "args"); }

  TempDir dir;
  ScopedEnv path{"PATH", (dir.path().string() + ":/usr/bin:/bin").c_str()};
};

TEST_F(OpenUrl, HandsTheAddressOverAsOneArgumentWithoutAShell) {
  install("exit 0");
  const std::string url = "https://discord.com/x?a=1&b=$(touch ulvo-pwned);`touch ulvo-pwned` 'q' \"r\"|s";
  EXPECT_TRUE(XdgOpener().open(url));
  EXPECT_EQ(args(), url + "\n");
  EXPECT_FALSE(std::filesystem::exists("ulvo-pwned"));
}

TEST_F(OpenUrl, ReportsAFailure) {
  install("exit 4");
  EXPECT_FALSE(XdgOpener().open("https://discord.com/"));
  // Not even started: an option-like target, and a program that is not there.
  EXPECT_FALSE(XdgOpener().open("--version"));
  EXPECT_FALSE(XdgOpener("ulvo-no-such-opener").open("https://discord.com/"));
}

TEST_F(OpenUrl, AHandlerThatKeepsRunningCountsAsOpened) {
  install("exec sleep 2");
  EXPECT_TRUE(XdgOpener("xdg-open", 20ms).open("https://discord.com/"));
}

}  // namespace
}  // namespace ulvo::platform
