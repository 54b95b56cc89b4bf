// Byte-for-byte verification of an installed game folder against a manifest.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "ulvo/core/error.hpp"
#include "ulvo/core/install.hpp"
#include "ulvo/core/manifest.hpp"

namespace ulvo::core {

struct VerifyReport {
  std::vector<std::string> bad;      // manifest paths, in manifest order: wrong kind, length or content
  std::vector<std::string> missing;  // manifest paths, in manifest order: nothing on disk
  std::vector<std::string> extra;    // unlisted files, "/"-separated, case as on disk, byte order

  bool operator==(const VerifyReport&) const = default;
};

inline constexpr unsigned kMaxVerifyThreads = 8;

// Hashes every manifest file on min(processors, 8) threads, never trusting the hash cache, then
// replaces hashes.json with the files found good and lists the unlisted files. Nothing is
// written when cancelled or failed. Errors: validation errors, Io, UnsafePath, Cancelled.
StoreResult<VerifyReport> verify_install(const std::filesystem::path& game_folder, const Manifest& m,
                                         ProgressSink& progress, const CancelFlag& cancel);

// Adds to out every file below rel_folder that the lower-cased path set does not hold, without
// following links (links are neither followed nor listed) and skipping the top-level .ulvo.
// Folders that cannot be listed are left out.
void find_extra_files(const std::filesystem::path& game_folder, const std::filesystem::path& rel_folder,
                      const std::unordered_set<std::string>& lower_paths, std::vector<std::string>& out);

}  // namespace ulvo::core
