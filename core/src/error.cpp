/*
 * Turns the failures of the store into values that carry a kind, a text and, for file problems, a
 * std::error_code, and into one line of text for display. Callers build errors through the static
 * factories, which fill the fields in the way display() reads them. The folder rules that have no
 * errno of their own get a separate error category, so they travel through the same
 * std::error_code channel as system errors.
 */
#include "ulvo/core/error.hpp"

namespace ulvo::core {

// The two kinds without a colon are those whose factories leave text empty. An in_use code passed
// to io() shows as "io: the game folder is in use by ...".
std::string StoreError::display() const {
  switch (kind) {
    case StoreErrorKind::Io: return "io: " + text;
    case StoreErrorKind::Json: return "json: " + text;
    case StoreErrorKind::BadManifest: return "bad manifest: " + text;
    case StoreErrorKind::UnsafePath: return "unsafe path: " + text;
    case StoreErrorKind::BadSignature: return "bad signature";
    case StoreErrorKind::HashMismatch: return "hash mismatch: " + text;
    case StoreErrorKind::Cancelled: return "cancelled";
    case StoreErrorKind::FetchFailed: return "fetch failed: " + text;
  }
  return text;
}

// Keeps the code next to its message, because lock_game_folder compares the code to decide on a
// retry; the text alone would not allow that.
StoreError StoreError::io(std::error_code ec) { return {StoreErrorKind::Io, ec.message(), ec}; }
StoreError StoreError::io(std::string own_text) { return {StoreErrorKind::Io, std::move(own_text), {}}; }
StoreError StoreError::json(std::string message) { return {StoreErrorKind::Json, std::move(message), {}}; }
StoreError StoreError::bad_manifest(std::string t) { return {StoreErrorKind::BadManifest, std::move(t), {}}; }
StoreError StoreError::unsafe_path(std::string t) { return {StoreErrorKind::UnsafePath, std::move(t), {}}; }
StoreError StoreError::bad_signature() { return {StoreErrorKind::BadSignature, {}, {}}; }
StoreError StoreError::hash_mismatch(std::string t) { return {StoreErrorKind::HashMismatch, std::move(t), {}}; }
StoreError StoreError::cancelled() { return {StoreErrorKind::Cancelled, {}, {}}; }
StoreError StoreError::fetch_failed(std::string t) { return {StoreErrorKind::FetchFailed, std::move(t), {}}; }

namespace {

class FsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "ulvo.store"; }
  std::string message(int c) const override {
    switch (static_cast<FsErrc>(c)) {
      case FsErrc::link_in_path: return "link inside install folder";
      case FsErrc::not_plain_file: return "not a plain file";
      case FsErrc::not_a_folder: return "not a folder";
      case FsErrc::bad_relative: return "not a plain relative path";
      case FsErrc::in_use: return "the game folder is in use by another install, update, check or removal";
      case FsErrc::cancelled: return "cancelled";
    }
    return "file problem";
  }
};

}  // namespace

// Error categories are compared by address, so every code must refer to this single object.
const std::error_category& fs_category() {
  static const FsCategory category;
  return category;
}

std::error_code make_error_code(FsErrc e) { return {static_cast<int>(e), fs_category()}; }

}  // namespace ulvo::core
