#include "games/library.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <shared_mutex>

#include "api/request.hpp"
#include "auth/generation.hpp"
#include "auth/token.hpp"
#include "base/data_dir.hpp"
#include "commands/bodies.hpp"
#include "events.hpp"
#include "games/lists.hpp"
#include "games/writers.hpp"
#include "services.hpp"
#include "ulvo/core/hash.hpp"
#include "ulvo/core/manifest.hpp"

namespace ulvo {
namespace fs = std::filesystem;
namespace {

using Checked = std::vector<std::pair<std::string, bool>>;

// A game with a download entry (paused ones included) keeps its mark: the job knows better than
// a look at files it may be rewriting.
void mark_repairs(Core& c, const Checked& checked) {
  c.needs_repair.with([&](std::set<std::string>& marks) {
    for (const auto& [id, ok] : checked) {
      const bool has_job = c.downloads.with([&](const auto& jobs) { return jobs.contains(id); });
      if (has_job) continue;
      if (ok)
        marks.erase(id);
      else
        marks.insert(id);
    }
  });
}

}  // namespace

bool is_game_id(std::string_view id) {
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
    out.emplace_back(id, core::quick_check(folder, *installed));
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
    if (is_game_id(g.id)) {
      if (auto m = core::read_installed(game_dir(c, g.id))) e.installed_version = m->version;
    }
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
  for (const auto& g : *games)
    if (is_game_id(g.id)) folders.emplace_back(g.id, game_dir(*c, g.id));
  Checked checked;
  try {
    auto job = [folders = std::move(folders)] { return check_installed_games(folders); };
    checked = co_await c->runtime->blocking(std::move(job));
  } catch (...) {
    // A check that could not run judges nothing: every mark stays as it was.
  }
  mark_repairs(*c, checked);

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
    co_await c->library_wake.wait_for(c->timings.library_period);
  }
}

CommandTask games_list(CoreRef c) {
  const bool cached = c->games_cache.with([](const auto& g) { return g.has_value(); });
  if (cached) co_return serialize_game_list(build_game_list(*c));
  auto rows = co_await refresh_library(c);
  if (!rows) co_return fail(std::move(rows.error()));
  co_return serialize_game_list(*rows);
}

CommandTask games_refresh(CoreRef c) {
  auto rows = co_await refresh_library(c);
  if (!rows) co_return fail(std::move(rows.error()));
  co_return json::JsonText::null();
}

}  // namespace ulvo
