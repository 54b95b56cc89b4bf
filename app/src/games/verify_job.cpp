#include "games/verify_job.hpp"

#include <cstdint>
#include <numeric>
#include <span>
#include <system_error>
#include <thread>

#include "base/data_dir.hpp"
#include "commands/bodies.hpp"
#include "events.hpp"
#include "games/job_state.hpp"
#include "games/library.hpp"
#include "games/writers.hpp"
#include "ulvo/core/fs.hpp"
#include "ulvo/core/signature.hpp"
#include "ulvo/core/verify.hpp"

namespace ulvo {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

constexpr auto kProgressEvery = 100ms;

AppError bad_signed_pair() {
  return app_error("bad_signature",
                   "The saved record of this game does not match its signature. Use Repair to restore it.");
}

// The signed manifest kept beside installed.json when both of its files read and it signs and
// describes the installed version; installed.json itself when either file is missing or
// unreadable. A pair that is there but does not hold is refused: checking against an unsigned
// record would call a tampered folder clean.
Result<core::Manifest> manifest_to_check(const Core& c, const fs::path& dir, core::Manifest installed) {
  auto bytes = core::read_metadata_file(dir, core::kSignedFile);
  auto sig = core::read_metadata_file(dir, core::kSignatureFile);
  if (!bytes || !sig) return installed;
  const std::span signature(reinterpret_cast<const std::uint8_t*>(sig->data()), sig->size());
  if (!core::verify_signature(c.manifest_key, *bytes, signature)) return fail(bad_signed_pair());
  auto signed_manifest = core::parse_manifest(*bytes);
  if (!signed_manifest) return fail(app_error_from_store(signed_manifest.error()));
  if (signed_manifest->game != installed.game || signed_manifest->version != installed.version)
    return fail(bad_signed_pair());
  return std::move(*signed_manifest);
}

}  // namespace

bool is_checking(const Core& c, const std::string& id) {
  return c.verify.with([&](const auto& jobs) {
    auto it = jobs.find(id);
    return it != jobs.end() && it->second.state.stage == "checking";
  });
}

VerifyProgress::VerifyProgress(CoreRef c, std::string id)
    : core_(std::move(c)), id_(std::move(id)), last_(core_->clock->steady_now() - 1s) {}

void VerifyProgress::report(const core::Progress& p) {
  std::lock_guard hold(m_);
  const auto now = core_->clock->steady_now();
  // A clock that went back counts as no time passed.
  const auto passed = now > last_ ? now - last_ : std::chrono::steady_clock::duration::zero();
  if (p.done < p.total && passed < kProgressEvery) return;
  last_ = now;
  VerifyState s;
  s.id = id_;
  s.done_bytes = p.done;
  s.total_bytes = p.total;
  s.files_done = p.done_items;
  s.files_total = p.total_items;
  core_->verify.with([&](auto& jobs) {
    if (auto it = jobs.find(id_); it != jobs.end()) it->second.state = s;
  });
  emit_verify(*core_, s);
}

void verify_job_thread(CoreRef c, GameClaim claim, fs::path dir, core::Manifest manifest, JobFlag cancel) {
  const std::string id = claim.id();
  try {
    VerifyProgress progress(c, id);
    auto report = core::verify_install(dir, manifest, progress, *cancel);
    // The folder work is over. Until the outcome below replaces "checking", every other claimant
    // (a check, an install, an uninstall) refuses on that state, so the claim can go now: whoever
    // acts on the outcome's event finds it free.
    claim.release();
    if (!report && report.error().kind == core::StoreErrorKind::Cancelled) {
      c->verify.with([&](auto& jobs) { jobs.erase(id); });
      VerifyState ended;
      ended.id = id;
      ended.stage = "cancelled";
      emit_verify(*c, ended);
      return;
    }
    if (!report) {
      set_verify_state(*c, id, "failed", {}, {}, {}, app_error_from_store(report.error()).message);
      return;
    }
    // Extra files alone do not damage a game.
    const bool damaged = !report->bad.empty() || !report->missing.empty();
    c->needs_repair.with([&](auto& marks) {
      if (damaged)
        marks.insert(id);
      else
        marks.erase(id);
    });
    set_verify_state(*c, id, damaged ? "damaged" : "clean", std::move(report->bad), std::move(report->missing),
                     std::move(report->extra), "");
    send_game_list(*c);
  } catch (...) {
    // Out of memory or the like: the check still ends, so that the game can be checked again.
    set_verify_state(*c, id, "failed", {}, {}, {}, "The check stopped unexpectedly. Try again.");
  }
}

namespace {

AppError verify_refused(ClaimHolder holder) {
  switch (holder) {
    case ClaimHolder::Check: return app_error("error", "ULVO is already checking this game.");
    case ClaimHolder::Uninstall: return app_error("error", "ULVO is uninstalling this game.");
    case ClaimHolder::Download:
    case ClaimHolder::PlayStart: break;
  }
  return app_error("error", "Wait for the download to finish first.");
}

}  // namespace

CommandTask game_verify(CoreRef c, std::string id) {
  if (!is_game_id(id)) co_return fail("error", "Unknown game.");
  if (c->downloads.with([&](const auto& jobs) { return jobs.contains(id); }))
    co_return fail("error", "Wait for the download to finish first.");
  if (is_checking(*c, id)) co_return fail("error", "ULVO is already checking this game.");
  // The claim is held from here to the job's outcome. Past the two checks above only a job just
  // starting or just ending, a check whose records are being read or an uninstall can hold it.
  auto claim = claim_game(c, id, ClaimHolder::Check);
  if (!claim) co_return fail(verify_refused(claim.error()));

  const fs::path dir = game_dir(*c, id);
  // The records of a game of many files are large: read on the blocking pool.
  auto read = [c, id, dir]() -> Result<core::Manifest> {
    auto installed = core::read_installed(dir);
    if (!installed) return fail("error", "The game is not installed.");
    if (c->job_step) c->job_step(id, "verify");
    return manifest_to_check(*c, dir, std::move(*installed));
  };
  auto manifest = co_await c->runtime->blocking(std::move(read));
  if (!manifest) co_return fail(std::move(manifest.error()));

  VerifyJob job;
  job.state.id = id;
  job.state.files_total = manifest->files.size();
  job.state.total_bytes = std::accumulate(manifest->files.begin(), manifest->files.end(), std::uint64_t{0},
                                          [](std::uint64_t sum, const core::FileEntry& f) { return sum + f.size; });
  const JobFlag cancel = job.cancel;
  const VerifyState first = job.state;
  c->verify.with([&](auto& jobs) { jobs.insert_or_assign(id, std::move(job)); });
  emit_verify(*c, first);

  try {
    std::thread(verify_job_thread, c, std::move(*claim), dir, std::move(*manifest), cancel).detach();
  } catch (const std::system_error&) {
    // The entry "checking" is stored and sent: end it, or the game could never be checked or
    // installed again.
    set_verify_state(*c, id, "failed", {}, {}, {}, "ULVO could not start the check. Try again.");
    co_return fail("error", "ULVO could not start the check. Try again.");
  }
  co_return json::JsonText::null();
}

CommandAnswer game_verify_state(const CoreRef& c, const std::string& id) {
  auto state = c->verify.with([&](const auto& jobs) -> std::optional<VerifyState> {
    auto it = jobs.find(id);
    if (it == jobs.end()) return std::nullopt;
    return it->second.state;
  });
  if (!state) return json::JsonText::null();
  return serialize_verify_state(*state);
}

CommandAnswer game_verify_cancel(const CoreRef& c, const std::string& id) {
  c->verify.with([&](auto& jobs) {
    if (auto it = jobs.find(id); it != jobs.end()) it->second.cancel->store(true);
  });
  return json::JsonText::null();
}

}  // namespace ulvo
