#include "games/lists.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "base/clock.hpp"
#include "base/data_dir.hpp"
#include "base/json.hpp"
#include "base/small_file.hpp"
#include "commands/bodies.hpp"
#include "events.hpp"
#include "games/writers.hpp"

namespace ulvo {
namespace {

constexpr const char* kPlayedFile = "played.json";
constexpr const char* kHistoryFile = "history.json";
constexpr const char* kUpdatesFile = "updates.json";
constexpr const char* kSeenFile = "updates_seen.json";

// Far above any list the program writes (at most 30 entries, or one time per game played).
constexpr std::uint64_t kListFileLimit = 4 * 1024 * 1024;

std::optional<std::string> read_list_file(const char* name) {
  auto text = read_small_file(data_dir() / name, kListFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A list of records, each an object or an array of all its fields; one bad entry empties it.
template <class T>
std::vector<T> load_list(const char* name) {
  auto text = read_list_file(name);
  if (!text) return {};
  auto doc = json::read_document(*text);
  if (!doc || !doc->value().is_array()) return {};
  auto list = json::decode<std::vector<T>>(*doc, json::RecordForms::ObjectOrArray);
  return list ? std::move(*list) : std::vector<T>{};
}

void write_list_file(const char* name, const std::string& text) { (void)write_atomic(data_dir() / name, text); }

std::uint64_t now_seconds(const Core& c) { return unix_seconds(c.clock->wall_now()); }

// Game id to the newest version it was ever listed with: kept apart from updates.json, whose cap
// drops entries that must not come back as new.
using SeenVersions = std::map<std::string, std::uint32_t>;

// An object of game id to a whole number, as played.json and updates_seen.json hold one; any
// problem reads as empty. The last of a repeated id counts, as it did for the writer that put it
// there.
template <class Map>
Map load_id_numbers(const char* name) {
  using N = typename Map::mapped_type;
  auto text = read_list_file(name);
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return {};
  Map out;
  for (const auto& [id, n] : v->items()) {
    if (!n.is_number_unsigned() || n.template get<std::uint64_t>() > std::numeric_limits<N>::max()) return {};
    out[id] = static_cast<N>(n.template get<std::uint64_t>());
  }
  return out;
}

void note_seen(SeenVersions& seen, const std::string& id, std::uint32_t version) {
  auto [it, fresh] = seen.try_emplace(id, version);
  if (!fresh) it->second = std::max(it->second, version);
}

}  // namespace

PlayedMap load_played() { return load_id_numbers<PlayedMap>(kPlayedFile); }

std::vector<Hist> load_history() { return load_list<Hist>(kHistoryFile); }
std::vector<Update> load_updates() { return load_list<Update>(kUpdatesFile); }

std::string played_file_text(const PlayedMap& played) {
  json::Value o = json::Value::object();  // ids in byte order
  for (const auto& [id, when] : played) o[id] = when;
  return json::pretty(o);
}

std::string history_file_text(const std::vector<Hist>& list) { return json::pretty(serialize_history(list)); }
std::string updates_file_text(const std::vector<Update>& list) { return json::pretty(serialize_updates(list)); }

void record_played(Core& c, std::string_view id) {
  std::lock_guard file(c.list_files.played);
  PlayedMap played = load_played();
  played[std::string(id)] = now_seconds(c);
  write_list_file(kPlayedFile, played_file_text(played));
}

void record_history(Core& c, Hist entry) {
  std::vector<Hist> now_reads;
  {
    std::lock_guard file(c.list_files.history);
    std::vector<Hist> list = load_history();
    entry.when = now_seconds(c);
    list.insert(list.begin(), std::move(entry));
    if (list.size() > kListFileCap) list.resize(kListFileCap);
    write_list_file(kHistoryFile, history_file_text(list));
    // The event shows the file as it now stands: the old list when the write failed.
    now_reads = load_history();
  }
  emit_event(c, "history", serialize_history(now_reads));
}

std::vector<Update> merge_updates(Core& c, const std::vector<ApiGame>& games) {
  std::lock_guard file(c.list_files.updates);
  std::vector<Update> list = load_updates();
  SeenVersions seen = load_id_numbers<SeenVersions>(kSeenFile);
  const SeenVersions seen_before = seen;
  for (const Update& u : list) note_seen(seen, u.game, u.version);  // a list from before the record
  const std::uint64_t now = now_seconds(c);
  for (const auto& g : games) {
    if (!g.access) continue;
    const bool known =
        std::ranges::any_of(list, [&](const Update& u) { return u.game == g.id && u.version == g.version; });
    // A version seen before and since dropped by the cap is not new: added again, stamped now, it
    // would push another out, and the list would churn at every refresh.
    auto it = seen.find(g.id);
    const bool newer = it == seen.end() || g.version > it->second;
    if (!known && newer) list.push_back(Update{g.id, g.version, g.notes, now});
    note_seen(seen, g.id, g.version);
  }
  // New entries of one pass share a second: they stay in the server's order, behind any older
  // entry of that second.
  std::ranges::stable_sort(list, std::ranges::greater{}, &Update::seen);
  if (list.size() > kListFileCap) list.resize(kListFileCap);
  write_list_file(kUpdatesFile, updates_file_text(list));
  if (seen != seen_before) {
    json::Value o = json::Value::object();
    for (const auto& [id, version] : seen) o[id] = version;
    write_list_file(kSeenFile, json::pretty(o));
  }
  return list;
}

void forget_updates(Core& c) {
  std::lock_guard file(c.list_files.updates);
  std::error_code ec;
  std::filesystem::remove(data_dir() / kUpdatesFile, ec);
  // What the account has seen goes with it: the next one's notes are all new to it.
  std::filesystem::remove(data_dir() / kSeenFile, ec);
}

CommandAnswer updates_list(const CoreRef&) { return serialize_updates(load_updates()); }

CommandAnswer downloads_history(const CoreRef&) { return serialize_history(load_history()); }

}  // namespace ulvo
