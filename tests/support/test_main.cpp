// The entry of every test program. Before the first test, HOME, the XDG folders and LOCALAPPDATA
// point into a temporary folder of this process, so that no test reaches the user's own files
// (settings, device key, keyring, autostart entry) even when it forgets to set a folder of its
// own; a test that needs one sets it over these. The folder goes with the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "temp_dir.hpp"

int main(int argc, char** argv) {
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
