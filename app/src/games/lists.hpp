// The library's three list files in the data folder: played.json (each game's last start),
// history.json (finished downloads, newest first) and updates.json (patch notes, newest first).
// They are small, read whole on every use and rewritten whole (pretty JSON) on every change;
// nothing of them stays in memory. Any problem reading one reads as empty, and a failed write is
// dropped: the caller's answer and events go on as if it had succeeded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "games/records.hpp"
#include "state.hpp"

namespace ulvo {

// history.json and updates.json keep this many entries.
inline constexpr std::size_t kListFileCap = 30;

PlayedMap load_played();
std::vector<Hist> load_history();
std::vector<Update> load_updates();

// The list files' text: two-space indent, fields in record order, no newline at the end.
std::string played_file_text(const PlayedMap& played);
std::string history_file_text(const std::vector<Hist>& list);
std::string updates_file_text(const std::vector<Update>& list);

// Sets the game's last start to now and rewrites played.json; never fails.
void record_played(Core& c, std::string_view id);

// A finished install or update: the entry, stamped now, goes in front of history.json (which
// keeps 30), and the file as it then reads is sent as "history".
void record_history(Core& c, Hist entry);

// A refresh's patch notes: each listed game with access whose (game, version) updates.json does
// not hold yet adds an entry seen now, in the server's order, unless that version is no newer
// than one listed before (updates_seen.json keeps each game's newest, so that an entry the cap
// dropped is not added again); the list is then sorted by `seen`, newest first (stable), cut to
// 30 and written, also when nothing changed. Returns that list, whether or not the write
// succeeded.
std::vector<Update> merge_updates(Core& c, const std::vector<ApiGame>& games);

// Deletes updates.json and the versions seen: they are of the games a signed-out account could
// reach.
void forget_updates(Core& c);

}  // namespace ulvo
