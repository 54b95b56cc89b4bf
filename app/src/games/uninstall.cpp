// Uninstalling a game: the files both install records name are deleted (never through a link),
// the .ulvo folder removed, and the folders left empty pruned. Files no record names stay, and so
// do the folders that hold them.
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/data_dir.hpp"
#include "commands/bodies.hpp"
#include "events.hpp"
#include "games/claim.hpp"
#include "games/job_state.hpp"
#include "games/library.hpp"
#include "games/verify_job.hpp"
#include "games/writers.hpp"
#include "ulvo/core/folder_lock.hpp"
#include "ulvo/core/fs.hpp"
#include "ulvo/core/manifest.hpp"
#include "ulvo/core/paths.hpp"

namespace ulvo {
namespace fs = std::filesystem;
namespace {

AppError delete_failed(const std::error_code& ec) { return app_error_from_store(core::StoreError::io(ec)); }


// Deletes the files of both install records, each path once under the full Unicode lower-case
// mapping (in the letter case of its first mention), and gathers their folders for pruning. A
// file reached through a link anywhere on its path is passed over, so the link's target is never
// touched; its folder is still pruned (which never enters a link either).
Status delete_listed_files(const Core& c, const std::string& id, const fs::path& dir, std::vector<fs::path>& prune) {
  std::set<std::string> seen;
  for (std::string_view record : {core::kInstalledFile, core::kInstalledPrevFile}) {
    auto m = core::read_installed(dir, record);
    if (!m) continue;  // missing or unreadable: nothing of it to delete
    for (const auto& f : m->files) {
      if (!seen.insert(core::lower_key(f.path)).second) continue;
      auto rel = core::check_rel_path(f.path);
      if (!rel) return fail(app_error_from_store(rel.error()));
      auto gone = core::remove_file_no_follow(dir, *rel);
      if (!gone) return fail(delete_failed(gone.error()));
      prune.push_back(rel->parent_path());
    }
    if (record == core::kInstalledFile && c.job_step) c.job_step(id, "uninstall");
  }
  return {};
}

AppError uninstall_refused(ClaimHolder holder) {
  switch (holder) {
    case ClaimHolder::Check: return app_error("error", "ULVO is still checking this game's files.");
    case ClaimHolder::Uninstall: return app_error("error", "ULVO is already uninstalling this game.");
    case ClaimHolder::PlayStart: return app_error("error", "Close the game first.");
    case ClaimHolder::Download: break;
  }
  return app_error("error", "Cancel the download first.");
}

// Every file the records name, then .ulvo, then the folders left empty; the rows are sent once
// the files are gone.
Status uninstall_files(Core& c, const std::string& id) {
  const fs::path dir = game_dir(c, id);
  // Another program working in the folder (a second copy of ULVO) is not waited for.
  core::LockOptions no_wait;
  no_wait.wait = false;
  auto lock = core::lock_game_folder(dir, no_wait);
  if (!lock) return fail(app_error_from_store(lock.error()));

  std::vector<fs::path> prune;
  if (auto deleted = delete_listed_files(c, id, dir, prune); !deleted) return fail(std::move(deleted.error()));
  std::error_code ec;
  if (fs::exists(dir / core::kMetaFolder, ec)) {
    if (auto gone = core::remove_tree_no_follow(dir, fs::path(core::kMetaFolder)); !gone)
      return fail(delete_failed(gone.error()));
  }
  lock->release();
  core::prune_empty_dirs(dir, prune);
  // Only when empty, and never a link standing for the folder.
  (void)::rmdir(game_dir(c, id).c_str());

  send_game_list(c);
  return {};
}

}  // namespace

CommandTask game_uninstall(CoreRef c, std::string id) {
  if (!is_game_id(id)) co_return fail("error", "Unknown game.");
  if (c->running.with([&](const auto& ids) { return ids.contains(id); }))
    co_return fail("error", "Close the game first.");
  if (c->downloads.with([&](const auto& jobs) { return jobs.contains(id); }))
    co_return fail("error", "Cancel the download first.");
  // A check still running would store its outcome, and a "damaged" mark, for a game that is gone.
  if (is_checking(*c, id)) co_return fail("error", "ULVO is still checking this game's files.");
  // Past the checks above the claim is refused for a job just starting or ending, a check whose
  // records are being read, another uninstall, or a game whose program is being started.
  auto claim = claim_game(c, id, ClaimHolder::Uninstall);
  if (!claim) co_return fail(uninstall_refused(claim.error()));
  // Deleting every file of a large game takes a while: on the blocking pool, never on the
  // window thread.
  auto work = [c, id] { return uninstall_files(*c, id); };
  auto done = co_await c->runtime->blocking(std::move(work));
  if (!done) co_return fail(std::move(done.error()));
  co_return json::JsonText::null();
}

}  // namespace ulvo
