// The install, update and repair job: what runs on a job's own thread once start_install_job has
// checked the request and the signed manifest. It brings one game folder to the manifest's state
// through the content store, reports progress into the game's Core.downloads entry, and ends in
// one of five ways (done, paused, cancelled or failed, or a repair with nothing to repair), each
// with its own events in a fixed order.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "games/claim.hpp"
#include "games/records.hpp"
#include "state.hpp"
#include "ulvo/core/install.hpp"
#include "ulvo/core/manifest.hpp"

namespace ulvo {

// Everything a job's thread owns. The claim keeps every other job, check and uninstall out of the
// folder until the job has sent its last event.
struct InstallJobData {
  CoreRef core;
  GameClaim claim;
  std::string id;
  std::filesystem::path folder;
  core::Manifest manifest;
  std::string manifest_bytes;           // exactly as received: the signed message
  std::vector<std::uint8_t> signature;  // the 64 raw bytes
  JobFlag stop;
  JobFlag pause;
  bool repair = false;
};

// Reports at most this often within one phase; a phase change goes out at once.
inline constexpr std::chrono::milliseconds kReportPeriod{100};

// The job's ProgressSink: each report moves the game's entry and sends it as "download", at most
// once per kReportPeriod within a phase. Called from the job's thread and its workers at once.
class InstallProgress final : public core::ProgressSink {
 public:
  InstallProgress(CoreRef c, std::string id, JobFlag stop);
  void report(const core::Progress& p) override;
  // The next report starts a phase afresh, whatever its phase and time: sent at once, from zero
  // (a repair's install after its check, which both report as verifying).
  void reset();

 private:
  CoreRef c_;
  std::string id_;
  JobFlag stop_;  // names the job's own entry: a newer job's entry has flags of its own
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_emit_;
  core::ProgressPhase last_phase_ = core::ProgressPhase::Verifying;
  bool new_phase_ = false;
};

// The thread body: runs the job to its end and drops everything it holds. Never throws.
void install_job_thread(InstallJobData job);

// Blocks until the job has ended and its events are sent.
void run_install_job(InstallJobData& job);

// What an unfinished job leaves: the chunks it fetched (unless kept for a later attempt: the chunk
// files, and the staging area, where the store keeps the chunks its files take whole), the whole
// .ulvo folder when it records no version (neither installed.json nor installed.prev.json is
// there), then .ulvo and the game folder when empty, all under the folder's lock and never through
// a link. Installed files are never touched. Never fails. Without waiting for the lock, a folder
// another program is working in is left as it is: the next attempt at the game cleans it.
enum class KeepChunks : bool { No, Yes };
enum class WaitForFolder : bool { No, Yes };
void discard_partial_download(const std::filesystem::path& folder, KeepChunks keep = KeepChunks::No,
                              WaitForFolder wait = WaitForFolder::Yes);

// Starts one library refresh on the runtime and does not wait for it.
void spawn_library_refresh(const CoreRef& c);

}  // namespace ulvo
