// Verify jobs: an installed game checked byte for byte against its manifest on a thread of its
// own, its progress and outcome kept in Core.verify and sent as "verify" events.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "games/claim.hpp"
#include "games/records.hpp"
#include "games/verify_state.hpp"  // set_verify_state, which the jobs store their outcomes with
#include "state.hpp"
#include "ulvo/core/install.hpp"
#include "ulvo/core/manifest.hpp"

namespace ulvo {

// Whether a check of the game is running (its state is "checking").
bool is_checking(const Core& c, const std::string& id);

// The progress sink of one verify job: the first report and every completing one are sent, the
// others at most one per 100 ms. The job's lock is held while the state is stored and sent, so
// the reports of one job reach the page one at a time and in order (lock order: this, then
// `verify`).
class VerifyProgress final : public core::ProgressSink {
 public:
  VerifyProgress(CoreRef c, std::string id);
  void report(const core::Progress& p) override;

 private:
  CoreRef core_;
  std::string id_;
  std::mutex m_;
  std::chrono::steady_clock::time_point last_;
};

// The body of a verify job's thread: runs the check and records its outcome. The claim is held
// until the outcome is stored, so no install or uninstall works in the folder meanwhile.
void verify_job_thread(CoreRef c, GameClaim claim, std::filesystem::path dir, core::Manifest manifest,
                       JobFlag cancel);

}  // namespace ulvo
