#include "games/jobs.hpp"

#include <system_error>
#include <thread>

#include "api/request.hpp"
#include "base/base64.hpp"
#include "auth/token.hpp"
#include "base/data_dir.hpp"
#include "commands/bodies.hpp"
#include "events.hpp"
#include "games/claim.hpp"
#include "games/install_job.hpp"
#include "games/job_state.hpp"
#include "games/library.hpp"
#include "games/verify_job.hpp"
#include "ulvo/core/signature.hpp"

namespace ulvo {
namespace fs = std::filesystem;
namespace {

using Jobs = std::map<std::string, DownloadJob>;

// What step two found: nothing, or a paused job, or a running one.
enum class Found { None, Paused, Running };

// The header's text when every byte is a tab or visible ASCII (space to "~"), else empty.
std::string signature_text(const HttpAnswer& answer) {
  auto header = answer.header("x-ulvo-signature");
  if (!header) return {};
  for (char ch : *header)
    if (ch != '\t' && (ch < ' ' || ch > '~')) return {};
  return std::string(*header);
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

}  // namespace

namespace {

// What a start found in step two, with the paused entry's repair flag and folder.
struct Before {
  Found found = Found::None;
  bool paused_repair = false;
  fs::path paused_folder;
};

AppError start_refused(ClaimHolder holder) {
  switch (holder) {
    case ClaimHolder::Check: return app_error("error", "ULVO is still checking this game's files.");
    case ClaimHolder::Uninstall: return app_error("error", "ULVO is uninstalling this game.");
    case ClaimHolder::Download:
    case ClaimHolder::PlayStart: break;
  }
  return app_error("error", "This game is already downloading.");
}

// From the token to the job's thread, holding the game's claim; the claim moves into the job
// when its thread starts, and stays with the caller on any error.
rt::Task<Status> fetch_and_start(CoreRef c, std::string id, bool repair, Before before, DownloadJob job,
                                 GameClaim& claim) {
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));
  ApiRequest req{.method = Method::Get,
                 .path = "/games/" + escape_segment(id) + "/manifest",
                 .token = std::move(*token),
                 .limit = kManifestLimit};
  auto answer = co_await api_send(c, std::move(req));
  if (!answer) co_return fail(std::move(answer.error().error));
  const std::string sig_text = signature_text(*answer);
  switch (answer->body_state) {
    // Announced or not: the request path stops reading at the limit.
    case HttpAnswer::Body::TooLarge: co_return fail("network", "The manifest is too large.");
    case HttpAnswer::Body::Failed: co_return fail("network", "The download was interrupted.");
    case HttpAnswer::Body::Complete: break;
  }
  if (answer->body.size() > kManifestLimit) co_return fail("network", "The manifest is too large.");

  std::vector<std::uint8_t> signature;
  if (const auto trimmed = trim(sig_text); !trimmed.empty()) {
    auto decoded = base64_decode(trimmed);
    if (!decoded) co_return fail("bad_signature", "The game files are not signed, so ULVO will not install them.");
    signature = std::move(*decoded);
  }
  // Over the raw bytes, before any of them is parsed.
  if (auto ok = core::verify_signature(c->manifest_key, answer->body, signature); !ok)
    co_return fail(app_error_from_store(ok.error()));
  auto manifest = core::parse_manifest(answer->body);
  if (!manifest) co_return fail(app_error_from_store(manifest.error()));
  if (manifest->game != id) co_return fail("bad_manifest", "The server sent the wrong game. Nothing was installed.");

  const fs::path dir = game_dir(*c, id);
  // A paused repair goes on as a repair whichever command resumes it.
  repair = repair || (before.found == Found::Paused && before.paused_repair);
  if (auto installed = core::read_installed(dir); !installed) {
    repair = false;
  } else if (manifest->version < installed->version) {
    co_return fail("downgrade", "The server offered an older version than the one installed. ULVO will not go back.");
  } else if (manifest->version > installed->version) {
    repair = false;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return fail(io_error(ec));

  job.state = DownloadState{};
  job.state.id = id;
  job.state.name = manifest->name;
  job.state.version = manifest->version;
  job.sample_at = c->clock->steady_now();
  job.folder = dir;
  job.repair = repair;
  // Only now does a paused entry give way: a start that failed above leaves it as the page shows it.
  // A pause or cancel that reached the start meanwhile is on the flags: the job honours it at once.
  c->downloads.with([&](Jobs& jobs) { jobs.insert_or_assign(id, job); });
  emit_download(*c, job.state);

  InstallJobData data{.core = c,
                      .claim = std::move(claim),
                      .id = id,
                      .folder = dir,
                      .manifest = std::move(*manifest),
                      .manifest_bytes = std::move(answer->body),
                      .signature = std::move(signature),
                      .stop = job.stop,
                      .pause = job.pause,
                      .repair = repair};
  try {
    std::thread(install_job_thread, std::move(data)).detach();
  } catch (const std::system_error& e) {
    // No thread: the job data (and the claim with it) is gone, so the entry must go too.
    c->downloads.with([&](Jobs& jobs) {
      if (auto it = jobs.find(id); it != jobs.end() && it->second.stop == job.stop) jobs.erase(it);
    });
    DownloadState ended = job.state;
    ended.stage = "cancelled";
    emit_download(*c, ended);
    co_return fail(io_error(e.code()));
  }
  co_return Status{};
}

}  // namespace

rt::Task<Status> start_install_job(CoreRef c, std::string id, bool repair) {
  if (!is_game_id(id)) co_return fail("error", "Unknown game.");

  Before before;
  c->downloads.with([&](const Jobs& jobs) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return;
    if (!it->second.pause->load()) {
      before.found = Found::Running;
      return;
    }
    before = {Found::Paused, it->second.repair, it->second.folder};
  });
  if (before.found == Found::Running) co_return fail("error", "This game is already downloading.");
  const bool playing = c->running.with([&](const auto& ids) { return ids.contains(id); });
  if (playing) co_return fail("error", "Close the game before updating or repairing it.");
  if (is_checking(*c, id)) co_return fail("error", "ULVO is still checking this game's files.");

  // Held from before the first wait until the job's thread ends: a second start, a check or an
  // uninstall of the game cannot slip in between these steps, nor beside a job still pausing.
  // The job's flags go with it, so that a pause or cancel reaches the start before its entry is
  // there.
  DownloadJob job;
  auto claim = claim_game(c, id, ClaimHolder::Download, job.stop, job.pause);
  if (!claim) co_return fail(start_refused(claim.error()));

  auto started = fetch_and_start(c, id, repair, before, job, *claim);
  auto outcome = co_await std::move(started);
  // Cancelled while it fetched, and then failed: the paused download it would have replaced is
  // discarded as the cancel asked (game_cancel leaves that to the start holding the claim).
  if (!outcome && claim->held() && job.stop->load() && !job.pause->load())
    discard_partial_download(before.found == Found::Paused ? before.paused_folder : game_dir(*c, id),
                             KeepChunks::No, WaitForFolder::No);
  co_return outcome;
}

CommandTask game_install(CoreRef c, std::string id) {
  auto started = co_await start_install_job(std::move(c), std::move(id), false);
  if (!started) co_return fail(std::move(started.error()));
  co_return json::JsonText::null();
}

// The same command as game_install: a paused entry is replaced by a new job that reuses the
// chunks already stored.
CommandTask game_resume(CoreRef c, std::string id) {
  auto started = co_await start_install_job(std::move(c), std::move(id), false);
  if (!started) co_return fail(std::move(started.error()));
  co_return json::JsonText::null();
}

CommandTask game_repair(CoreRef c, std::string id) {
  auto started = co_await start_install_job(std::move(c), std::move(id), true);
  if (!started) co_return fail(std::move(started.error()));
  co_return json::JsonText::null();
}

CommandAnswer game_pause(const CoreRef& c, const std::string& id) {
  c->downloads.with([&](Jobs& jobs) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return;
    it->second.pause->exchange(true);
    it->second.stop->exchange(true);
  });
  pass_to_start(*c, id, Intent::Pause);
  return json::JsonText::null();
}

CommandAnswer game_cancel(const CoreRef& c, const std::string& id) {
  std::optional<DownloadJob> ended;
  c->downloads.with([&](Jobs& jobs) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return;
    it->second.pause->exchange(false);
    const bool paused = it->second.state.paused;
    it->second.stop->exchange(true);
    // A running job ends by itself as cancelled; a paused one has no thread left to do it.
    if (!paused) return;
    ended = std::move(it->second);
    jobs.erase(it);
  });
  // A start in hand (a resume fetching its manifest) ends cancelled too, and discards.
  pass_to_start(*c, id, Intent::Cancel);
  if (!ended) return json::JsonText::null();
  // The job's own folder, whatever the setting says now. A start holding the claim discards it
  // itself; a folder busy in another program is not waited for here, on the window thread: the
  // next attempt cleans it.
  if (auto claim = claim_game(c, id, ClaimHolder::Download))
    discard_partial_download(ended->folder, KeepChunks::No, WaitForFolder::No);
  DownloadState st = ended->state;
  st.stage = "cancelled";
  emit_download(*c, st);
  return json::JsonText::null();
}

}  // namespace ulvo
