#include "games/install_job.hpp"

#include <system_error>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "events.hpp"
#include "games/downloader.hpp"
#include "games/downloader_http.hpp"
#include "games/job_state.hpp"
#include "games/library.hpp"
#include "games/lists.hpp"
#include "games/verify_state.hpp"
#include "games/writers.hpp"
#include "ulvo/core/folder_lock.hpp"
#include "ulvo/core/fs.hpp"
#include "ulvo/core/hash.hpp"
#include "ulvo/core/verify.hpp"

namespace ulvo {
namespace fs = std::filesystem;
namespace {

using Jobs = std::map<std::string, DownloadJob>;

std::string_view stage_of(core::ProgressPhase phase) {
  switch (phase) {
    case core::ProgressPhase::Verifying: return "verifying";
    case core::ProgressPhase::Fetching: return "fetching";
    case core::ProgressPhase::Installing:
    case core::ProgressPhase::Done: return "installing";
  }
  return "installing";
}

// The job's own entry: the one whose stop flag is the job's. A newer job of the game has flags of
// its own, so an ending never touches the entry of the job that followed it.
DownloadJob* own_entry(Jobs& jobs, const std::string& id, const JobFlag& stop) {
  auto it = jobs.find(id);
  if (it == jobs.end() || it->second.stop != stop) return nullptr;
  return &it->second;
}

// Removes the job's entry; its total bytes (0 without one).
std::uint64_t remove_own_entry(Core& c, const std::string& id, const JobFlag& stop) {
  return c.downloads.with([&](Jobs& jobs) -> std::uint64_t {
    DownloadJob* job = own_entry(jobs, id, stop);
    if (!job) return 0;
    const std::uint64_t total = job->state.total_bytes;
    jobs.erase(id);
    return total;
  });
}

DownloadState ended_state(const InstallJobData& job, std::string stage, std::uint64_t bytes) {
  return DownloadState{.id = job.id,
                       .name = job.manifest.name,
                       .version = job.manifest.version,
                       .stage = std::move(stage),
                       .done_bytes = bytes,
                       .total_bytes = bytes,
                       .speed = 0.0,
                       .eta_s = std::nullopt,
                       .paused = false};
}

void forget_damage(Core& c, const std::string& id) {
  c.needs_repair.with([&](auto& ids) { ids.erase(id); });
}

core::SignedManifest signed_of(const InstallJobData& job) { return {job.manifest_bytes, job.signature}; }

// The pair written again after a check found every file good against it, each through a
// temporary file and a rename, under the folder's lock. Failures are not reported: the files are
// good, and the next repair writes the pair again.
void write_signed_pair(const InstallJobData& job) {
  auto lock = core::lock_game_folder(job.folder);
  if (!lock || !lock->held()) return;
  const std::string sig(job.signature.begin(), job.signature.end());
  if (core::write_metadata_file(job.folder, core::kSignedFile, job.manifest_bytes, core::Durability::Synced))
    (void)core::write_metadata_file(job.folder, core::kSignatureFile, sig, core::Durability::Synced);
}

// A repair makes the store forget the hashes of the files its check found bad or missing, so that
// exactly those are fetched again. Under the folder's lock, as every writer of the folder.
core::StoreStatus forget_hashes(const InstallJobData& job, const core::VerifyReport& report) {
  auto lock = core::lock_game_folder(job.folder, {.create_meta = true, .cancel = job.stop.get()});
  if (!lock) return std::unexpected(std::move(lock.error()));
  core::HashCache cache = core::load_hash_cache(job.folder);
  std::vector<std::string> forgotten = report.bad;
  forgotten.insert(forgotten.end(), report.missing.begin(), report.missing.end());
  for (const auto& path : forgotten) cache.files.erase(path);
  // A cache that could not be saved and still vouches for a damaged file would keep it from being
  // fetched again: the repair would end "repaired" with the damage in place.
  return core::save_hash_cache_distrusting(job.folder, cache, forgotten);
}

// The store's commit has written the signed pair beside installed.json.
void success_ending(InstallJobData& job) {
  Core& c = *job.core;
  forget_damage(c, job.id);
  c.verify.with([&](auto& checks) { checks.erase(job.id); });
  // The folder work is over; the entry keeps other starts, checks and uninstalls out until it
  // goes, so whoever acts on the last event finds the claim free.
  job.claim.release();
  const std::uint64_t total = remove_own_entry(c, job.id, job.stop);
  if (job.repair) {
    VerifyState repaired;
    repaired.id = job.id;
    repaired.stage = "repaired";
    emit_verify(c, repaired);
  } else {
    record_history(c, Hist{.game = job.id, .name = job.manifest.name, .version = job.manifest.version, .bytes = total});
  }
  emit_download(c, ended_state(job, "done", total));
}

void failure_ending(InstallJobData& job, const core::StoreError& e) {
  Core& c = *job.core;
  (void)remove_own_entry(c, job.id, job.stop);
  // A failed download keeps the chunks it fetched (in chunk files, and in the staging area, where
  // the store keeps those its files take whole), as a pause does, and so does a disk error (a
  // full disk): the next attempt goes on from them. Without the claim another job works in the
  // folder and its files are left to it.
  const bool keep = e.kind == core::StoreErrorKind::FetchFailed || e.kind == core::StoreErrorKind::Io;
  if (job.claim.held()) discard_partial_download(job.folder, keep ? KeepChunks::Yes : KeepChunks::No);
  job.claim.release();
  emit_download(c, ended_state(job, "cancelled", 0));
  if (e.kind == core::StoreErrorKind::Cancelled) return;
  const std::string text = job.manifest.name + " could not be " + (job.repair ? "repaired" : "downloaded") + ": " +
                           app_error_from_store(e).message;
  emit_event(c, "notice", json::Value{{"bad", true}, {"text", text}});
}

// How a pausing job ended: paused, cancelled after all, or with no entry of its own left (a
// newer job of the game replaced it).
enum class PauseOutcome { Paused, Cancelled, Gone };

// One order that game_cancel keeps too: the claim goes first and "paused" is sent, and only then
// does the entry show as paused. A cancel before that finds a running entry and leaves the ending
// to the job, which then ends as cancelled after the "paused" it sent; a cancel after it finds the
// page told and the folder free, and discards the download itself.
PauseOutcome paused_ending(InstallJobData& job) {
  Core& c = *job.core;
  // game_cancel lowers the pause flag under the downloads lock; looking again under it means a
  // cancel between the job's outcome and this ending is never lost.
  auto look = [&](auto&& paused) {
    return c.downloads.with([&](Jobs& jobs) {
      DownloadJob* entry = own_entry(jobs, job.id, job.stop);
      if (!entry) return PauseOutcome::Gone;
      if (!job.pause->load()) return PauseOutcome::Cancelled;
      paused(*entry);
      return PauseOutcome::Paused;
    });
  };
  auto as_paused = [&](DownloadJob& entry) {
    DownloadState st = entry.state;
    st.stage = "paused";
    st.paused = true;
    st.speed = 0.0;
    st.eta_s.reset();
    return st;
  };
  DownloadState paused;
  const PauseOutcome first = look([&](DownloadJob& entry) { paused = as_paused(entry); });
  if (first != PauseOutcome::Paused) return first;
  job.claim.release();
  emit_download(c, paused);
  if (c.job_step) c.job_step(job.id, "paused");
  const PauseOutcome last = look([&](DownloadJob& entry) {
    entry.state = as_paused(entry);
    entry.repair = job.repair;
  });
  if (last == PauseOutcome::Cancelled) {
    (void)remove_own_entry(c, job.id, job.stop);
    // The discard needs the folder again; a start that took it meanwhile was told of the cancel
    // and discards it itself.
    if (auto again = claim_game(job.core, job.id, ClaimHolder::Download)) job.claim = std::move(*again);
  }
  return last;
}

void nothing_to_repair_ending(InstallJobData& job, core::VerifyReport report) {
  Core& c = *job.core;
  (void)remove_own_entry(c, job.id, job.stop);
  forget_damage(c, job.id);
  // The files are proven good against this signed manifest: the pair is written again, so that a
  // torn pair is mended by a repair of intact files too.
  write_signed_pair(job);
  job.claim.release();
  set_verify_state(c, job.id, "clean", std::move(report.bad), std::move(report.missing), std::move(report.extra), "");
  emit_download(c, ended_state(job, "cancelled", 0));
  send_game_list(c);
}

rt::Task<void> refresh_after_job(CoreRef c) { (void)co_await refresh_library(c); }

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

InstallProgress::InstallProgress(CoreRef c, std::string id, JobFlag stop)
    : c_(std::move(c)), id_(std::move(id)), stop_(std::move(stop)), last_emit_(c_->clock->steady_now() - std::chrono::seconds(1)) {}

void InstallProgress::reset() {
  std::lock_guard lock(mutex_);
  last_emit_ = c_->clock->steady_now() - std::chrono::seconds(1);
  last_phase_ = core::ProgressPhase::Verifying;
  new_phase_ = true;
}

void InstallProgress::report(const core::Progress& p) {
  std::lock_guard lock(mutex_);
  const auto now = c_->clock->steady_now();
  const auto since = now > last_emit_ ? now - last_emit_ : std::chrono::steady_clock::duration::zero();
  const bool gated = p.phase == last_phase_ && since < kReportPeriod;
  std::optional<DownloadState> event;
  c_->downloads.with([&](Jobs& jobs) {
    DownloadJob* job = own_entry(jobs, id_, stop_);
    if (!job) return;
    DownloadState& st = job->state;
    if (p.phase != last_phase_ || new_phase_) {
      st.done_bytes = 0;
      job->live = 0;
    }
    st.stage = std::string(stage_of(p.phase));
    st.total_bytes = p.total;
    job->base = p.done;
    std::uint64_t shown = job->base + job->live;
    if (st.total_bytes != 0) shown = std::min(shown, st.total_bytes);
    st.done_bytes = std::max(st.done_bytes, shown);
    if (p.phase == core::ProgressPhase::Fetching) {
      st.speed = job->avg_speed;
      if (job->avg_speed > 1.0) {
        const std::uint64_t left = st.total_bytes > st.done_bytes ? st.total_bytes - st.done_bytes : 0;
        st.eta_s = static_cast<double>(left) / job->avg_speed;
      } else {
        st.eta_s.reset();
      }
    } else {
      st.speed = 0.0;
      st.eta_s.reset();
    }
    if (!gated) event = st;
  });
  if (!event) return;
  last_emit_ = now;
  last_phase_ = p.phase;
  new_phase_ = false;
  emit_download(*c_, *event);
}

void discard_partial_download(const fs::path& folder, KeepChunks keep, WaitForFolder wait) {
  const fs::path meta(core::kMetaFolder);
  {
    // Without a held lock there is no .ulvo folder (or only a link in its place): nothing of ours.
    // A busy folder is an error when not waiting: it stays as it is.
    core::LockOptions options;
    options.wait = wait == WaitForFolder::Yes;
    auto lock = core::lock_game_folder(folder, options);
    if (lock && lock->held()) {
      if (keep == KeepChunks::No) {
        (void)core::remove_tree_no_follow(folder, meta / core::kChunksFolder);
        (void)core::remove_tree_no_follow(folder, meta / core::kStageFolder);
      }
      // Either record means files of a version are here: a commit that stopped half way leaves
      // only installed.prev.json, and without .ulvo nothing could find (or uninstall) them again.
      const fs::path abs = folder / meta;
      const bool recorded =
          exists_no_follow(abs / core::kInstalledFile) || exists_no_follow(abs / core::kInstalledPrevFile);
      if (!recorded && keep == KeepChunks::No) (void)core::remove_tree_no_follow(folder, meta);
      core::prune_empty_dirs(folder, {meta});
    }
  }
  std::error_code ec;
  fs::remove(folder, ec);  // only when empty
}

void spawn_library_refresh(const CoreRef& c) { c->runtime->spawn(refresh_after_job(c)); }

void run_install_job(InstallJobData& job) {
  auto client = make_job_client(*job.core);
  auto fetcher = job_chunk_fetcher(job.core, client, job.id, job.stop);
  InstallProgress progress(job.core, job.id, job.stop);

  core::StoreStatus outcome;
  if (job.repair) {
    auto report = core::verify_install(job.folder, job.manifest, progress, *job.stop);
    if (!report) {
      outcome = std::unexpected(std::move(report.error()));
    } else if (report->bad.empty() && report->missing.empty()) {
      nothing_to_repair_ending(job, std::move(*report));
      return;
    } else {
      progress.reset();
      outcome = forget_hashes(job, *report);
    }
  }
  if (outcome) outcome = core::install_manifest(job.folder, job.manifest, *fetcher, progress, *job.stop, signed_of(job));

  if (outcome) {
    success_ending(job);
  } else if (outcome.error().kind == core::StoreErrorKind::Cancelled && job.pause->load()) {
    if (job.core->job_pausing) job.core->job_pausing(job.id);
    if (paused_ending(job) != PauseOutcome::Cancelled) return;  // no refresh after a pause
    failure_ending(job, outcome.error());
  } else {
    failure_ending(job, outcome.error());
  }
  spawn_library_refresh(job.core);
}

void install_job_thread(InstallJobData job) {
  try {
    run_install_job(job);
  } catch (...) {
    // Nothing may leave a thread body. The entry must not stay behind with no thread: end the job
    // as failed.
    try {
      failure_ending(job, core::StoreError::io("the job stopped unexpectedly"));
      spawn_library_refresh(job.core);
    } catch (...) {
    }
  }
}

}  // namespace ulvo
