// The shell's own commands: the version, quitting, the window buttons and the two state reads.
#include <vector>

#include "commands/bodies.hpp"
#include "friends/records.hpp"
#include "games/writers.hpp"

namespace ulvo {

CommandAnswer app_version(const CoreRef&) { return json::JsonText(json::Value(ULVO_VERSION)); }

CommandAnswer quit_app(const CoreRef& c) {
  // The answer is sent before the loop ends; the page may not see it.
  if (c->app) c->app->exit(0);
  return json::JsonText::null();
}

CommandAnswer win_close(const CoreRef& c, platform::Window& window) {
  bool to_tray = c->settings.with([](const Settings& s) { return s.close_to_tray; });
  if (to_tray)
    window.hide();
  else
    c->app->exit(0);
  return json::JsonText::null();
}

CommandAnswer win_toggle_maximize(const CoreRef&, platform::Window& window) {
  window.toggle_maximize();
  return json::JsonText::null();
}

CommandAnswer win_minimize(const CoreRef&, platform::Window& window) {
  window.minimize();
  return json::JsonText::null();
}

CommandAnswer downloads_state(const CoreRef& c) {
  // Copy under the lock, write after it.
  auto states = c->downloads.with([](const std::map<std::string, DownloadJob>& jobs) {
    std::vector<DownloadState> out;
    out.reserve(jobs.size());
    for (const auto& [id, job] : jobs) out.push_back(job.state);
    return out;
  });
  json::Record list = json::Record::array();
  for (const auto& s : states) list.push_back(serialize_download_state(s));
  return json::JsonText(list);
}

CommandAnswer friends_list(const CoreRef& c) {
  std::optional<FriendsResp> lists = c->friends.copy();
  if (!lists) return fail("loading", "Friends are still loading.");
  return json::JsonText(serialize_friends_resp(*lists));
}

}  // namespace ulvo
