// Prints, as one JSON object, what the page tests take from the native side so that their
// server and fake core cannot drift from it: the content-security policy, the host script, the
// host operations granted to the main window, the content type of every embedded page file, the
// window's stand-in for the page's Windows fonts, and sample records written by the real writers (each with every optional value set, and again
// with none set).
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "auth/approval.hpp"
#include "auth/commands.hpp"
#include "auth/devices.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "config.hpp"
#include "embedded.hpp"
#include "friends/records.hpp"
#include "games/writers.hpp"
#include "platform/page_fonts.hpp"
#include "platform/scheme.hpp"
#include "settings.hpp"

namespace {

using namespace ulvo;

// Builds a complete JSON string token, quotes and escapes included, so callers paste the result
// straight into hand-built JSON: Me comes back with its double quotes around it.
std::string str(std::string_view s) { return json::compact(json::Value(std::string(s))); }

// "name": [sample, sample, ...] with each sample as its writer wrote it.
std::string samples(std::string_view name, const std::vector<std::string>& texts) {
  // The texts are joined unparsed, so each must already be one complete JSON value. With the name
  // X and the texts 1 and 2 the result is "X":[1,2], and an empty list gives "X":[].
  std::string out = str(name) + ":[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + texts[i];
  return out + "]";
}

// Fills one set of fixed records, passes them through the writers and joins the results into the
// text of one JSON object keyed by record name. The values are constants, with no clock or random
// source, so samples from two runs can be compared.
std::string records() {
  Me full_me{.id = "u1", .username = "ann", .email = "ann@example.test", .role = "owner", .discord = true,
             .has_password = true, .by_username = true, .device_id = "d1",
             .avatar = "/v1/avatars/abcdefgh12345678.png"};
  // Only the id, username and role are assigned; everything else keeps the struct's defaults,
  // which is what makes this the sparse counterpart of full_me.
  Me bare_me;
  bare_me.id = "u2";
  bare_me.username = "bob";
  bare_me.role = "user";

  // Apart from the folder, the sample carries the defaults of Settings, so changing a default
  // changes this output too.
  Settings settings;
  settings.games_dir = "/data/ULVO/games";

  DownloadState running{.id = "g1", .name = "Game", .version = 3, .stage = "fetching", .done_bytes = 10,
                        .total_bytes = 100, .speed = 2.5e6, .eta_s = 12.5, .paused = false};
  // Copied from the running download so that the two samples differ in speed and eta_s alone.
  DownloadState unknown_speed = running;
  // JSON has no literal for NaN, so this sample shows what the writer puts out for a speed that is
  // not a number, while eta_s below is emptied instead.
  unknown_speed.speed = std::nan("");
  unknown_speed.eta_s.reset();

  // Each problem list holds one path, so the sample shows the element form as well as the list;
  // verify_empty leaves all three at their defaults.
  VerifyState verify{.id = "g1", .stage = "done", .done_bytes = 5, .total_bytes = 5, .files_done = 2,
                     .files_total = 2, .bad = {"a.bin"}, .missing = {"b.bin"}, .extra = {"c.bin"},
                     .message = "Found 2 problems."};
  VerifyState verify_empty;
  verify_empty.id = "g2";

  Friend full_friend{.id = "f1", .username = "cat", .avatar = "/v1/avatars/0123456789abcdef.png",
                     .state = "in_game", .game = "g1", .since = 1700000000, .last_seen = 1700000100};
  Friend bare_friend;
  bare_friend.id = "f2";
  bare_friend.username = "dan";
  bare_friend.state = "offline";
  FriendsResp lists{.friends = {full_friend, bare_friend}, .incoming = {full_friend, bare_friend},
                    .outgoing = {full_friend, bare_friend}};

  PendingItem full_item{.id = "p1", .device = "Laptop", .place = "Oslo", .created = 1700000000, .numbers = {12, 47, 80}};
  PendingItem bare_item;
  bare_item.id = "p2";
  bare_item.device = "Phone";

  // The installed version, 2, is behind the offered version, 3, so this entry describes a game
  // that is installed but out of date.
  GameEntry full_game{.game = {.id = "g1", .name = "Game", .version = 3, .size = 1000, .notes = {"Faster loads."},
                                .access = true, .art = {.cover = "g1/cover.png", .hero = "g1/hero.png", .logo = "g1/logo.png"}},
                       .installed_version = 2, .needs_repair = true, .playing = true, .last_played = 1700000000};
  GameEntry bare_game;
  bare_game.game.id = "g2";
  bare_game.game.name = "Other";
  Hist hist{.game = "g1", .name = "Game", .version = 3, .bytes = 1000, .when = 1700000000};
  Update update{.game = "g1", .version = 3, .notes = {"Faster loads."}, .seen = 1700000000};

  DeviceRow full_device{.id = "d1", .name = "Desk", .place = "Oslo", .created = 1700000000,
                        .last_seen = 1700000100, .current = true};
  DeviceRow bare_device;
  bare_device.id = "d2";
  bare_device.name = "Laptop";

  // The wait is set afterwards because app_error is given just a code and a message here; the
  // network error further down goes without one.
  AppError with_wait = app_error("rate_limited", "Slow down.");
  with_wait.retry_after = 30;

  // Writers that return an object with a text member are used as they are, and those that return a
  // JSON value go through compact first. Where a list writer is followed by [0], the sample is the
  // single record taken out of the array, so the list passed in must not be empty. PendingItems
  // and DeviceRows instead hold one sample each, the writer's whole output for two items.
  std::vector<std::string> parts = {
      samples("Me", {serialize_me(full_me).text, serialize_me(bare_me).text}),
      samples("Settings", {json::compact(serialize_settings(settings))}),
      samples("DownloadState", {json::compact(serialize_download_state(running)),
                                json::compact(serialize_download_state(unknown_speed))}),
      samples("VerifyState", {json::compact(serialize_verify_state(verify)),
                              json::compact(serialize_verify_state(verify_empty))}),
      samples("FriendsResp", {json::compact(serialize_friends_resp(lists)), json::compact(serialize_friends_resp({}))}),
      samples("PendingItems", {serialize_pending_items({full_item, bare_item}).text}),
      samples("GameEntry", {json::compact(serialize_game_list({full_game})[0]),
                            json::compact(serialize_game_list({bare_game})[0])}),
      samples("Hist", {json::compact(serialize_history({hist})[0])}),
      samples("Update", {json::compact(serialize_updates({update})[0]),
                         json::compact(serialize_updates({Update{.game = "g2", .version = 1, .notes = {}, .seen = 0}})[0])}),
      samples("DeviceRows", {serialize_device_rows({full_device, bare_device}).text}),
      samples("AppError", {json::compact(serialize_app_error(with_wait)),
                           json::compact(serialize_app_error(app_error("network", "Could not reach ULVO.")))}),
  };
  std::string out = "{";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out + "}";
}

}  // namespace

int main() {
  // On failure the message goes to stderr and the exit code is 1, before anything is written to
  // stdout, so a reader never gets half an object.
  auto ctx = build_app_context(embedded::page_files());
  if (!ctx) {
    std::fprintf(stderr, "page fixture: %s\n", ctx.error().message.c_str());
    return 1;
  }
  json::Value granted = json::Value::array();
  // Looked up with find so that a missing "main" entry yields an empty array instead of an error.
  if (auto it = ctx->permissions.grants().find("main"); it != ctx->permissions.grants().end())
    for (const auto& op : it->second) granted.push_back(op);
  json::Value types = json::Value::object();
  for (const auto& [path, stream] : ctx->pages) types[path] = std::string(platform::mime_type_for(path));

  json::Value windows_fonts = json::Value::array();
  for (auto family : platform::kWindowsPageFonts) windows_fonts.push_back(std::string(family));
  const std::string fonts = "{\"windows\":" + json::compact(windows_fonts) +
                            ",\"fallback\":" + str(platform::kPageFontFallback) + "}";

  // Joined as text because records() and fonts are already serialized; putting them in a JSON
  // value as strings would escape them into string literals. The policy and the host script are
  // plain text, so they do need str().
  std::string out = "{\"csp\":" + str(ctx->csp) + ",\"host_script\":" + str(ctx->host_script) +
                    ",\"granted\":" + json::compact(granted) + ",\"types\":" + json::compact(types) +
                    ",\"start_page\":" + str(kStartPage) + ",\"page_fonts\":" + fonts + ",\"records\":" + records() + "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
