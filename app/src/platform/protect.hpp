// Data protection for the current user, in place of the target platform's protect/unprotect pair.
//
// A blob is XChaCha20-Poly1305 under one random 32-byte key per user, with the program's fixed
// label (a build setting) as associated data: 24 bytes of nonce, then the ciphertext and its tag.
// The key is kept in the Secret Service; where none answers, in a 0600 key file in the user's
// config folder ($XDG_CONFIG_HOME/ULVO, never the data folder). A blob made under another key
// (another user, another machine) or a damaged one does not open.
//
// A Secret Service that does not answer (a keyring still starting at login, a locked one waiting
// for a prompt, a bus that went away) is not taken as "no key": it is asked again until it
// answers, a new key is stored in it only right after it answered that it holds none, and a blob
// that does not open while it has not answered may still be ours.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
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

// Whether an unprotect may ask the Secret Service (blocking, up to the service time-out) when it
// has not answered yet, or must make do with the keys already known (the window thread, and
// callers holding a lock others wait on).
enum class Ask { IfUnanswered, Never };

// Why a blob did not open.
enum class Unopened {
  NotOurs,         // every key source answered and none of the user's keys opens it
  KeyUnavailable,  // a key source has not answered (or refused its key file): it may open later
};

class DataProtector {
 public:
  explicit DataProtector(ProtectOptions options = {});
  DataProtector(const DataProtector&) = delete;
  DataProtector& operator=(const DataProtector&) = delete;

  // Blocking: asks the Secret Service for the user's key unless it has answered already; while
  // another thread asks, waits for that answer instead of asking twice.
  void look_up();
  // The service has answered (or there is none to ask): look_up returns at once.
  bool service_answered() const { return answered_.load(); }

  // Uses the first known key. With none, makes one: it is stored in the Secret Service only when
  // the service has just answered that it holds none; otherwise it goes to the key file, which
  // is never replaced. Blocking when it makes a key.
  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain);
  std::expected<Secret, Unopened> open(std::span<const std::uint8_t> blob, Ask ask = Ask::IfUnanswered);
  // open() with the failure as the page's error.
  Result<Secret> unprotect(std::span<const std::uint8_t> blob, Ask ask = Ask::IfUnanswered);

 private:
  enum class FileState { Unread, Absent, Found, Refused };
  struct Lookup {
    bool answered = false;
    std::optional<Secret> key;
  };
  Lookup ask_service();                      // with ask_m_ held
  void adopt_service_key(Secret key);        // with m_ held
  void read_file_key();                      // with m_ held, unless the file key is known
  bool conclusive() const;                   // with m_ held
  std::filesystem::path key_file() const;
  struct NewKey {
    Secret key;
    bool in_service = false;
  };
  std::optional<NewKey> make_key();          // with ask_m_ held

  const ProtectOptions options_;
  // Held while the service is asked or a key is made; never while m_ waits.
  std::mutex ask_m_;
  std::atomic<bool> answered_{false};
  std::atomic<std::uint64_t> asked_{0};  // how many times the service was asked
  // Guards the keys; held briefly, never across a Secret Service call.
  mutable std::mutex m_;
  FileState file_ = FileState::Unread;
  // Every key found for this user, the one new blobs use first (the service's when it has
  // one). A key can sit in both places (the service answered at one start and not at another);
  // a blob opens under any of them.
  std::vector<Secret> keys_;
};

// The one protector of this process, with the default options. Its key stays in memory for
// the life of the process.
DataProtector& user_protector();

}  // namespace ulvo::platform

namespace ulvo {

// code "dpapi" on failure, with the messages the page knows.
AppError unprotect_error();
Result<std::vector<std::uint8_t>> protect_data(std::span<const std::uint8_t> plain);
Result<Secret> unprotect_data(std::span<const std::uint8_t> blob, platform::Ask ask = platform::Ask::IfUnanswered);

// Asks the Secret Service for the user's key on the blocking pool, unless it has answered:
// the first lookup can wait up to the service time-out, which neither the window thread nor a
// task holding the session lock may do. Run at start and before the key is needed under a lock.
rt::Task<void> look_up_protection_key(rt::Runtime& runtime);

}  // namespace ulvo
