// The entry of every test program. Before the first test, HOME, the XDG folders and LOCALAPPDATA
// point into a temporary folder of this process, so that no test reaches the user's own files
// (settings, device key, keyring, autostart entry) even when it forgets to set a folder of its
// own; a test that needs one sets it over these. The folder goes with the program.
//
// A program started on any session bus but the one the tests made (scripts/test names it in
// ULVO_TEST_BUS) runs again on a private one (support/private-bus.sh): the user's own session
// would hand the tests the user's keyring.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"

namespace {

bool on_the_tests_bus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* ours = std::getenv("ULVO_TEST_BUS");
  return bus && *bus && ours && std::strcmp(bus, ours) == 0;
}

// Listing the cases runs none of them (ctest lists every program before the run).
bool only_listing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return true;
  return false;
}

int run_on_a_private_bus(int argc, char** argv) {
  std::vector<char*> args = {const_cast<char*>("sh"), const_cast<char*>(ULVO_PRIVATE_BUS),
                             const_cast<char*>("/proc/self/exe")};
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (!ec) args.back() = const_cast<char*>(self.c_str());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv("/bin/sh", args.data());
  std::perror("test: cannot start a private D-Bus session");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!on_the_tests_bus() && !only_listing(argc, argv)) return run_on_a_private_bus(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ulvo::test::TempDir home;
  const std::filesystem::path h = home.path();
  const std::pair<const char*, std::filesystem::path> folders[] = {
      {"HOME", h},
      {"XDG_DATA_HOME", h / ".local" / "share"},
      {"XDG_CONFIG_HOME", h / ".config"},
      {"XDG_CACHE_HOME", h / ".cache"},
      {"XDG_STATE_HOME", h / ".local" / "state"},
      {"LOCALAPPDATA", h / "AppData" / "Local"},
  };
  for (const auto& [name, path] : folders) {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
    ::setenv(name, path.c_str(), 1);
  }
  return RUN_ALL_TESTS();
}
