// The error of the whole content store. Its display text is what the game library wraps into the
// sentence the user sees, so the texts are short lower-case fragments.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace ulvo::core {

enum class StoreErrorKind : std::uint8_t {
  Io,
  Json,
  BadManifest,
  UnsafePath,
  BadSignature,
  HashMismatch,
  Cancelled,
  FetchFailed,
};

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Io;
  // Io: the error's text; Json: the reader's message; BadManifest, UnsafePath, HashMismatch,
  // FetchFailed: their text; BadSignature and Cancelled carry none.
  std::string text;
  // Io only: the system's error when there is one (empty for an error of our own making).
  std::error_code code;

  // "io: {}", "json: {}", "bad manifest: {}", "unsafe path: {}", "bad signature",
  // "hash mismatch: {}", "cancelled", "fetch failed: {}".
  std::string display() const;

  static StoreError io(std::error_code ec);
  static StoreError io(std::string own_text);  // a file-system error of kind "other"
  static StoreError json(std::string message);
  static StoreError bad_manifest(std::string text);
  static StoreError unsafe_path(std::string text);
  static StoreError bad_signature();
  static StoreError hash_mismatch(std::string text);
  static StoreError cancelled();
  static StoreError fetch_failed(std::string text);

  bool operator==(const StoreError&) const = default;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;
using StoreStatus = std::expected<void, StoreError>;

inline std::unexpected<StoreError> store_fail(StoreError e) { return std::unexpected(std::move(e)); }

// Errors the no-follow file layer makes itself, as std::error_code values of their own category
// so that they travel with the system's errors and become StoreError Io alike.
enum class FsErrc {
  link_in_path = 1,    // a symbolic link or a mount point on the way or at the end
  not_plain_file = 2,  // a folder, FIFO, socket or device where a regular file was wanted
  not_a_folder = 3,    // a file or special entry where a folder was wanted
  bad_relative = 4,    // an absolute path or a "." / ".." component handed to the file layer
  in_use = 5,          // another store writer holds the game folder's lock
  cancelled = 6,       // the caller's stop flag was raised while a file was being hashed
};
const std::error_category& fs_category();
std::error_code make_error_code(FsErrc e);

}  // namespace ulvo::core

template <>
struct std::is_error_code_enum<ulvo::core::FsErrc> : std::true_type {};
