#include "games/play.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/data_dir.hpp"
#include "commands/bodies.hpp"
#include "events.hpp"
#include "games/claim.hpp"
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
AppError err_program_missing() { return app_error("error", "The game's program is missing. Try updating it."); }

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

Result<core::UniqueFd> open_program(const fs::path& dir, const core::Manifest& m) {
  auto rel = core::check_rel_path(m.exe);
  if (!rel) return fail(app_error_from_store(rel.error()));
  std::error_code ec;
  const fs::path real_program = fs::canonical(dir / *rel, ec);
  if (ec) return fail(err_program_missing());
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return fail(io_error(ec));
  if (!path_is_inside(real_dir, real_program)) return fail(err_exe_outside_folder());
  // The resolved path has no link left in it; one that turns up now is refused, not followed.
  // Anything but a plain file there is left to the quick check, which finds the game changed.
  auto fd = core::open_file_no_follow(real_dir, real_program.lexically_relative(real_dir));
  if (!fd && fd.error() == core::FsErrc::not_plain_file) return core::UniqueFd();
  if (!fd) return fail(err_program_missing());
  return std::move(*fd);
}

CommandTask game_play(CoreRef c, std::string id) {
  if (!is_game_id(id)) co_return fail("error", "Unknown game.");
  if (c->running.with([&](const auto& ids) { return ids.contains(id); }))
    co_return fail("error", "The game is already running.");
  // Until the game is in Core.running: a second start and an uninstall are refused meanwhile.
  auto starting = start_play(c, id);
  if (!starting) {
    if (starting.error() == ClaimHolder::Uninstall) co_return fail("error", "ULVO is uninstalling this game.");
    co_return fail("error", "The game is already running.");
  }
  // The checks read and hash files, and the start, the played time and the rows follow them:
  // all of it on the blocking pool, never on the window thread.
  auto work = [c, id]() -> Status {
    const fs::path dir = game_dir(*c, id);
    auto m = core::read_installed(dir);
    if (!m) return fail("error", "The game is not installed.");
    auto program = open_program(dir, *m);
    if (!program) return fail(std::move(program.error()));
    if (!core::quick_check(dir, *m, program->get())) {
      c->needs_repair.with([&](auto& marks) { marks.insert(id); });
      send_game_list(*c);
      return fail("needs_repair", "Some game files are missing or changed. Repair the game, then play.");
    }
    if (!*program) return fail(err_program_missing());
    if (c->job_step) c->job_step(id, "play");
    const fs::path named = dir / *core::check_rel_path(m->exe);
    auto process =
        platform::start_process({.program = named, .args = m->args, .folder = dir, .program_fd = program->get()});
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
    return {};
  };
  auto started = co_await c->runtime->blocking(std::move(work));
  if (!started) co_return fail(std::move(started.error()));
  co_return json::JsonText::null();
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
