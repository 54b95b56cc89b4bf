// Records of the game library kept in Core.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ulvo {

namespace json {
class Reader;
}

struct Art {
  std::optional<std::string> cover;
  std::optional<std::string> hero;
  std::optional<std::string> logo;
  bool operator==(const Art&) const = default;
};

// A game as the server lists it.
struct ApiGame {
  std::string id;
  std::string name;
  std::uint32_t version = 0;
  std::uint64_t size = 0;
  std::vector<std::string> notes;
  bool access = false;
  Art art;
  bool operator==(const ApiGame&) const = default;
};

// One library row for the page: the server's game and what this PC knows of it.
struct GameEntry {
  ApiGame game;
  std::optional<std::uint32_t> installed_version;
  bool needs_repair = false;
  bool playing = false;
  std::optional<std::uint64_t> last_played;  // Unix seconds
  bool operator==(const GameEntry&) const = default;
};

// One finished install or update, as history.json keeps it.
struct Hist {
  std::string game;
  std::string name;
  std::uint32_t version = 0;
  std::uint64_t bytes = 0;
  std::uint64_t when = 0;  // Unix seconds
  bool operator==(const Hist&) const = default;
};

// The patch notes of one version, as updates.json keeps them.
struct Update {
  std::string game;
  std::uint32_t version = 0;
  std::vector<std::string> notes;
  std::uint64_t seen = 0;  // Unix seconds when this program first saw the version listed
  bool operator==(const Update&) const = default;
};

// Game id to the Unix seconds of its last start, as played.json keeps it.
using PlayedMap = std::unordered_map<std::string, std::uint64_t>;

// What the page sees of one download job.
struct DownloadState {
  std::string id;
  std::string name;
  std::uint32_t version = 0;
  std::string stage = "verifying";
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  double speed = 0.0;
  std::optional<double> eta_s;
  bool paused = false;
  bool operator==(const DownloadState&) const = default;
};

using JobFlag = std::shared_ptr<std::atomic<bool>>;

// One entry of Core.downloads.
struct DownloadJob {
  DownloadState state;
  std::chrono::steady_clock::time_point sample_at{};
  std::uint64_t sample_bytes = 0;
  JobFlag stop = std::make_shared<std::atomic<bool>>(false);
  JobFlag pause = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t base = 0;
  std::uint64_t live = 0;
  std::uint64_t fetched = 0;
  double avg_speed = 0.0;
  // The folder the job works in, fixed at its start: a cancel of the paused job cleans this one,
  // whatever the games folder setting says by then.
  std::filesystem::path folder;
  // A paused repair resumes as a repair, so that damage of unchanged size and time is still found.
  bool repair = false;
};

// One verify job's progress or outcome.
struct VerifyState {
  std::string id;
  std::string stage = "checking";
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::vector<std::string> bad;
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  std::string message;
  bool operator==(const VerifyState&) const = default;
};

struct VerifyJob {
  VerifyState state;
  JobFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

// What the library last read of a game's installed.json, with the identity of the file it read:
// the record is read again only when another file stands there.
struct InstalledRecord {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::optional<std::uint32_t> version;  // none: the file did not read as a manifest
};

// What holds a game's claim (games/claim.hpp), so that a refusal can say what is in hand.
enum class ClaimHolder : std::uint8_t { Download, Check, Uninstall, PlayStart };

// The games whose folder an install, verify or uninstall is working in, and the games whose
// program is being started.
struct ClaimBook {
  struct Held {
    ClaimHolder holder = ClaimHolder::Download;
    // A start's own flags, from before its manifest is fetched: a pause or cancel that comes
    // meanwhile finds no entry of the new job yet, and reaches the start through these.
    JobFlag stop;
    JobFlag pause;
  };
  std::map<std::string, Held> held;
  // Counts each claim taken and given up, per game: what ran while a look at the files was under
  // way shows as a changed count.
  std::map<std::string, std::uint64_t> turns;
  std::set<std::string> play_starts;

  bool empty() const { return held.empty() && play_starts.empty(); }
};

// The strict readers (see json::Reader). ApiGame and Art are read from the service's answer in
// the object or the array form: an ApiGame array holds 3 to 7 values (the trailing ones take
// their defaults), an Art array exactly three. Hist and Update are read from the list files,
// every field required.
void read_record(json::Reader& r, Art& out);
void read_record(json::Reader& r, ApiGame& out);
void read_record(json::Reader& r, Hist& out);
void read_record(json::Reader& r, Update& out);

}  // namespace ulvo
