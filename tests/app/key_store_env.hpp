// For test programs that protect files with the process's own protector: its key goes to a key
// file in a config folder made for this program, because there is no Secret Service to ask (no
// session bus address, and no bus in the runtime folder). The folder lives as long as the
// program, like the key in memory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "temp_dir.hpp"

namespace ulvo::test {

class KeyStoreEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    bus_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", nullptr);
    runtime_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", dir_->path().c_str());
    config_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (dir_->path() / "config").c_str());
  }
  void TearDown() override {
    config_.reset();
    runtime_.reset();
    bus_.reset();
    dir_.reset();
  }
  static std::filesystem::path key_file() { return instance->dir_->path() / "config" / "ULVO" / "data.key"; }

  static inline KeyStoreEnv* instance = nullptr;

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ScopedEnv> bus_, runtime_, config_;
};

// Registers the environment once per program; use as `static const auto* env = key_store_env();`.
inline KeyStoreEnv* key_store_env() {
  if (!KeyStoreEnv::instance)
    KeyStoreEnv::instance = static_cast<KeyStoreEnv*>(::testing::AddGlobalTestEnvironment(new KeyStoreEnv));
  return KeyStoreEnv::instance;
}

}  // namespace ulvo::test
