/*
 * Turns the library's records into JSON objects, assigning keys in the order they are to appear.
 * The list writers hand a per-record writer to one shared loop, and a game's record nests its art
 * as an object of its own. Absent optionals become null through one helper, while a download's
 * `speed` and `eta_s` pass through another that also turns non-finite numbers into null.
 */
#include "games/writers.hpp"

#include <cmath>

namespace ulvo {
namespace {

// JSON has no NaN or infinity; the page reads null as "unknown".
json::Record finite_or_null(double v) { return std::isfinite(v) ? json::Record(v) : json::Record(nullptr); }

// Tests whether a value is present, not what it is, so an empty string or a 0 is written as it
// stands. Both arms are built as json::Record because the conditional operator needs one common
// type.
template <class T>
json::Record or_null(const std::optional<T>& v) {
  return v ? json::Record(*v) : json::Record(nullptr);
}

// Gives an object even when all three values are absent, with each key null, so a reader can look
// inside `art` without testing it first.
json::Record serialize_art(const Art& a) {
  json::Record r = json::Record::object();
  r["cover"] = or_null(a.cover);
  r["hero"] = or_null(a.hero);
  r["logo"] = or_null(a.logo);
  return r;
}

json::Record serialize_game_entry(const GameEntry& e) {
  json::Record r = json::Record::object();
  r["id"] = e.game.id;
  r["name"] = e.game.name;
  r["version"] = e.game.version;
  r["size"] = e.game.size;
  r["notes"] = e.game.notes;
  r["access"] = e.game.access;
  r["art"] = serialize_art(e.game.art);
  r["installed_version"] = or_null(e.installed_version);
  r["needs_repair"] = e.needs_repair;
  r["playing"] = e.playing;
  r["last_played"] = or_null(e.last_played);
  return r;
}

json::Record serialize_hist(const Hist& h) {
  json::Record r = json::Record::object();
  r["game"] = h.game;
  r["name"] = h.name;
  r["version"] = h.version;
  r["bytes"] = h.bytes;
  r["when"] = h.when;
  return r;
}

json::Record serialize_update(const Update& u) {
  json::Record r = json::Record::object();
  r["game"] = u.game;
  r["version"] = u.version;
  r["notes"] = u.notes;
  r["seen"] = u.seen;
  return r;
}

// The array is made before the loop, so an empty vector gives [] and not null; the items keep
// their order.
template <class T, class F>
json::Record list_of(const std::vector<T>& items, F&& one) {
  json::Record list = json::Record::array();
  for (const auto& item : items) list.push_back(one(item));
  return list;
}

}  // namespace

json::Record serialize_download_state(const DownloadState& s) {
  json::Record r = json::Record::object();
  r["id"] = s.id;
  r["name"] = s.name;
  r["version"] = s.version;
  r["stage"] = s.stage;
  r["done_bytes"] = s.done_bytes;
  r["total_bytes"] = s.total_bytes;
  r["speed"] = finite_or_null(s.speed);
  // Presence is tested before the dereference. Null thus has two sources, no value or a NaN or
  // infinite one, while 12.5 stays a number.
  r["eta_s"] = s.eta_s ? finite_or_null(*s.eta_s) : json::Record(nullptr);
  r["paused"] = s.paused;
  return r;
}

json::Record serialize_verify_state(const VerifyState& s) {
  json::Record r = json::Record::object();
  r["id"] = s.id;
  r["stage"] = s.stage;
  r["done_bytes"] = s.done_bytes;
  r["total_bytes"] = s.total_bytes;
  r["files_done"] = s.files_done;
  r["files_total"] = s.files_total;
  r["bad"] = s.bad;
  r["missing"] = s.missing;
  r["extra"] = s.extra;
  r["message"] = s.message;
  return r;
}

json::Record serialize_game_list(const std::vector<GameEntry>& rows) { return list_of(rows, serialize_game_entry); }
json::Record serialize_history(const std::vector<Hist>& list) { return list_of(list, serialize_hist); }
json::Record serialize_updates(const std::vector<Update>& list) { return list_of(list, serialize_update); }

}  // namespace ulvo
