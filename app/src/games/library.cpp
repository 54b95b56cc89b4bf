#include "games/library.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>

#include "api/request.hpp"
#include "auth/generation.hpp"
#include "auth/token.hpp"
#include "base/data_dir.hpp"
#include "commands/bodies.hpp"
#include "events.hpp"
#include "games/claim.hpp"
#include "games/lists.hpp"
#include "games/play.hpp"
#include "games/writers.hpp"
#include "services.hpp"
#include "ulvo/core/fs.hpp"
#include "ulvo/core/hash.hpp"
#include "ulvo/core/manifest.hpp"

namespace ulvo {
namespace fs = std::filesystem;
namespace {

using Checked = std::vector<std::pair<std::string, bool>>;
using Turns = std::map<std::string, std::uint64_t>;

// A game with a download entry (paused ones included) keeps its mark: the job knows better than
// a look at files it may be rewriting. So does a game whose claim was taken or given up while its
// files were looked at: the look may have met an update half committed, or a job that ended since
// judged it afresh.
void mark_repairs(Core& c, const Checked& checked, const Turns& before) {
  c.needs_repair.with([&](std::set<std::string>& marks) {
    for (const auto& [id, ok] : checked) {
      const bool has_job = c.downloads.with([&](const auto& jobs) { return jobs.contains(id); });
      if (has_job) continue;
      auto then = before.find(id);
      if (then == before.end() || claim_turns(c, {id}).at(id) != then->second) continue;
      if (ok)
        marks.erase(id);
      else
        marks.insert(id);
    }
  });
}

// What a read of installed.json in this folder would give, from the cache while the file there is
// the one read last time.
std::optional<std::uint32_t> installed_version(const Core& c, const fs::path& folder) {
  auto fd = core::open_file_no_follow(folder, fs::path(core::kMetaFolder) / core::kInstalledFile);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) {
    c.installed_records.with([&](auto& records) { records.erase(folder); });
    return std::nullopt;
  }
  const auto mtime_ns = core::unix_time_to_ns(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  InstalledRecord now{.dev = static_cast<std::uint64_t>(st.st_dev),
                      .ino = static_cast<std::uint64_t>(st.st_ino),
                      .size = static_cast<std::uint64_t>(st.st_size),
                      .mtime_ns = mtime_ns,
                      .version = std::nullopt};
  auto same = [&](const InstalledRecord& r) {
    return r.dev == now.dev && r.ino == now.ino && r.size == now.size && r.mtime_ns == now.mtime_ns;
  };
  auto cached = c.installed_records.with([&](const auto& records) -> std::optional<InstalledRecord> {
    auto it = records.find(folder);
    if (it == records.end() || !same(it->second)) return std::nullopt;
    return it->second;
  });
  if (cached) return cached->version;
  // Read from the file just looked at, so that what is cached is what that file holds.
  if (now.size <= core::kMaxMetadataBytes) {
    auto bytes = core::read_limited(fd->get(), core::kMaxMetadataBytes + 1);
    if (bytes && bytes->size() <= core::kMaxMetadataBytes)
      if (auto m = core::parse_manifest(*bytes)) now.version = m->version;
  }
  c.installed_records.with([&](auto& records) { records.insert_or_assign(folder, now); });
  return now.version;
}

}  // namespace

bool is_game_id(std::string_view id) {
  // all_of is true for an empty range, so the empty id needs its own test. With no dot or slash
  // allowed, "../x" fails while "game-1" passes.
  if (id.empty() || id.size() > 32) return false;
  return std::ranges::all_of(id, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
  });
}

std::vector<std::pair<std::string, bool>> check_installed_games(
    const std::vector<std::pair<std::string, fs::path>>& games) {
  Checked out;
  for (const auto& [id, folder] : games) {
    auto installed = core::read_installed(folder);
    if (!installed) continue;  // not installed: nothing to judge
    // The program as a start would find it, so that a game that starts is not marked damaged.
    auto program = open_program(folder, *installed);
    out.emplace_back(id, program && *program && core::quick_check(folder, *installed, program->get()));
  }
  return out;
}

std::vector<GameEntry> build_game_list(const Core& c) {
  auto games = c.games_cache.with([](const std::optional<std::vector<ApiGame>>& g) {
    return g.value_or(std::vector<ApiGame>{});
  });
  const PlayedMap played = load_played();
  const auto running = c.running.copy();
  const auto repair = c.needs_repair.copy();

  std::vector<GameEntry> rows;
  rows.reserve(games.size());
  for (auto& g : games) {
    GameEntry e;
    if (is_game_id(g.id)) e.installed_version = installed_version(c, game_dir(c, g.id));
    e.needs_repair = e.installed_version && repair.contains(g.id);
    e.playing = running.contains(g.id);
    if (auto it = played.find(g.id); it != played.end()) e.last_played = it->second;
    e.game = std::move(g);
    rows.push_back(std::move(e));
  }
  return rows;
}

rt::Task<Result<std::vector<GameEntry>>> refresh_library(CoreRef c) {
  const std::uint64_t generation = work_generation(*c);
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));
  ApiRequest req{.method = Method::Get, .path = "/games", .token = std::move(*token)};
  auto games = co_await api_call<std::vector<ApiGame>>(c, std::move(req));
  if (!games) co_return fail(std::move(games.error().error));

  // The list is the account's: kept, and its notes recorded, only while the account that asked
  // is still the signed-in one.
  std::vector<Update> updates;
  const bool kept = keep_for_account(*c, generation, [&] {
    updates = merge_updates(*c, *games);
    c->games_cache.set(*games);
  });
  if (!kept) co_return fail(signed_out_error());

  std::vector<std::pair<std::string, fs::path>> folders;
  std::vector<std::string> ids;
  for (const auto& g : *games) {
    if (!is_game_id(g.id)) continue;
    folders.emplace_back(g.id, game_dir(*c, g.id));
    ids.push_back(g.id);
  }
  const Turns before = claim_turns(*c, ids);
  Checked checked;
  try {
    auto job = [folders = std::move(folders)] { return check_installed_games(folders); };
    checked = co_await c->runtime->blocking(std::move(job));
  } catch (...) {
    // A check that could not run judges nothing: every mark stays as it was.
  }
  if (c->job_step)
    for (const auto& [id, ok] : checked) c->job_step(id, "checked");
  mark_repairs(*c, checked, before);

  // Judged again: the check of the files may have outlasted the account.
  std::vector<GameEntry> rows;
  const bool sent = keep_for_account(*c, generation, [&] {
    rows = build_game_list(*c);
    emit_games(*c, serialize_game_list(rows));
    emit_event(*c, "updates", serialize_updates(updates));
  });
  if (!sent) co_return fail(signed_out_error());
  co_return rows;
}

void send_game_list(const Core& c) {
  // Under the gate: rows made from the cache just before a sign-out empties it are sent before
  // the sign-out is.
  std::shared_lock gate(c.account_gate);
  emit_games(c, serialize_game_list(build_game_list(c)));
}

rt::Task<void> library_loop(SharedFlagPtr stop, CoreRef c) {
  for (;;) {
    const bool go_on = co_await start_cycle(*stop, c);
    if (!go_on) co_return;
    (void)co_await refresh_library(c);
    // A failed refresh is not retried at once: the next round comes after the period or an earlier
    // wake.
    co_await c->library_wake.wait_for(c->timings.library_period);
  }
}

CommandTask games_list(CoreRef c) {
  // An empty list from the server counts as cached too.
  const bool cached = c->games_cache.with([](const auto& g) { return g.has_value(); });
  if (cached) co_return serialize_game_list(build_game_list(*c));
  auto rows = co_await refresh_library(c);
  if (!rows) co_return fail(std::move(rows.error()));
  co_return serialize_game_list(*rows);
}

CommandTask games_refresh(CoreRef c) {
  // The rows reach the page through the "games" event, so success answers null.
  auto rows = co_await refresh_library(c);
  if (!rows) co_return fail(std::move(rows.error()));
  co_return json::JsonText::null();
}

}  // namespace ulvo
