#include "games/play.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/data_dir.hpp"
#include "commands/bodies.hpp"
#include "events.hpp"
#include "games/job_state.hpp"
#include "games/library.hpp"
#include "games/lists.hpp"
#include "games/writers.hpp"
#include "ulvo/core/hash.hpp"
#include "ulvo/core/manifest.hpp"
#include "ulvo/core/paths.hpp"

namespace ulvo {
namespace fs = std::filesystem;
namespace {

AppError err_exe_outside_folder() {
  return app_error("error", "The game's program is outside its folder. ULVO will not start it.");
}
AppError err_start_failed(const std::string& why) { return app_error("error", "Could not start the game: " + why); }

void game_ended(Core& c, const std::string& id) {
  c.running.with([&](auto& ids) { ids.erase(id); });
  c.presence_wake.signal();
  send_game_list(c);
}

}  // namespace

bool path_is_inside(const fs::path& outer, const fs::path& inner) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

void play_watcher_thread(platform::Process process, std::string id, CoreRef c) {
  try {
    process.wait();
    game_ended(*c, id);
  } catch (...) {
    // Nothing may leave a thread body; the id was taken out before anything that could throw
    // but the list, whose event is then lost.
  }
}

CommandAnswer game_play(const CoreRef& c, const std::string& id) {
  if (!is_game_id(id)) return fail("error", "Unknown game.");
  if (c->running.with([&](const auto& ids) { return ids.contains(id); }))
    return fail("error", "The game is already running.");
  const fs::path dir = game_dir(*c, id);
  auto m = core::read_installed(dir);
  if (!m) return fail("error", "The game is not installed.");
  auto rel = core::check_rel_path(m->exe);
  if (!rel) return fail(app_error_from_store(rel.error()));
  const fs::path program = dir / *rel;

  std::error_code ec;
  const fs::path real_program = fs::canonical(program, ec);
  if (ec) return fail("error", "The game's program is missing. Try updating it.");
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return fail(io_error(ec));
  if (!path_is_inside(real_dir, real_program)) return fail(err_exe_outside_folder());

  if (!core::quick_check(dir, *m)) {
    c->needs_repair.with([&](auto& marks) { marks.insert(id); });
    send_game_list(*c);
    return fail("needs_repair", "Some game files are missing or changed. Repair the game, then play.");
  }

  auto process = platform::start_process({.program = program, .args = m->args, .folder = dir});
  if (!process) return fail(err_start_failed(process.error()));
  record_played(*c, id);
  c->running.with([&](auto& ids) { ids.insert(id); });
  c->presence_wake.signal();
  send_game_list(*c);
  try {
    std::thread(play_watcher_thread, std::move(*process), id, c).detach();
  } catch (const std::system_error&) {
    // No thread to watch the game: rather than show it as playing for ever, take it out again.
    // The process then goes to the process layer's reaper (or stays a zombie until we exit).
    game_ended(*c, id);
  }
  return json::JsonText::null();
}

CommandAnswer game_show_folder(const CoreRef& c, const std::string& id) {
  if (!is_game_id(id)) return fail("error", "Unknown game.");
  const fs::path dir = game_dir(*c, id);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail("error", "The game is not installed.");
  // The opener waits a moment for the handler's exit status; that wait belongs off the window
  // thread. Its outcome is not reported.
  c->runtime->blocking_pool().submit([opener = c->opener, target = dir.string()](std::exception_ptr refused) {
    if (refused) return;  // no thread to be had: the folder simply does not open
    try {
      (void)opener->open(target);
    } catch (...) {
    }
  });
  return json::JsonText::null();
}

}  // namespace ulvo
