// Data protection for the current user, in place of the target platform's protect/unprotect pair.
//
// A blob is XChaCha20-Poly1305 under one random 32-byte key per user, with the program's fixed
// label (a build setting) as associated data: 24 bytes of nonce, then the ciphertext and its tag.
// The key is kept in the Secret Service; where none answers, in a 0600 key file in the user's
// config folder ($XDG_CONFIG_HOME/ULVO, never the data folder). A blob made under another key
// (another user, another machine) or a damaged one does not open.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace ulvo::platform {

// The associated data of every blob; builds that must read each other's files share it.
std::string_view protect_label();

// $XDG_CONFIG_HOME/ULVO/data.key, with ~/.config when the variable is unset or not absolute.
std::filesystem::path default_key_file();

struct ProtectOptions {
  bool secret_service = true;
  std::filesystem::path key_file;  // empty: default_key_file() when first needed
  // How long one Secret Service call may take (a locked keyring can wait for a prompt nobody
  // answers); past it the service counts as not answering.
  std::chrono::milliseconds service_timeout = std::chrono::seconds(5);
};

class DataProtector {
 public:
  explicit DataProtector(ProtectOptions options = {});
  DataProtector(const DataProtector&) = delete;
  DataProtector& operator=(const DataProtector&) = delete;

  // Makes the user's key on first use when none exists yet.
  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain);
  Result<Secret> unprotect(std::span<const std::uint8_t> blob);

 private:
  void load_keys();  // with m_ held
  std::optional<Secret> make_key();

  const ProtectOptions options_;
  std::mutex m_;
  bool loaded_ = false;
  // Every key found for this user, the one new blobs use first. A key can sit in both places
  // (the service answered at one start and not at another); a blob opens under any of them.
  std::vector<Secret> keys_;
};

// The one protector of this process, with the default options. Its key stays in memory for
// the life of the process.
DataProtector& user_protector();

}  // namespace ulvo::platform

namespace ulvo {

// code "dpapi" on failure, with the messages the page knows.
Result<std::vector<std::uint8_t>> protect_data(std::span<const std::uint8_t> plain);
Result<Secret> unprotect_data(std::span<const std::uint8_t> blob);

}  // namespace ulvo
