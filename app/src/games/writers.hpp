// The JSON forms of the game library's records, as the page receives them and as the list files
// hold them: every key of a record in field order, an absent value as null.
#pragma once

#include <vector>

#include "games/records.hpp"
#include "base/json.hpp"

namespace ulvo {

// Nine keys in field order; `speed` and `eta_s` are null when not finite (or absent).
json::Record serialize_download_state(const DownloadState& s);

// Ten keys in field order; the lists always arrays, `message` always a string.
json::Record serialize_verify_state(const VerifyState& s);

// The payloads of "games", "history" and "updates" and the answers of the commands that list
// them. The list files hold the same records, written pretty (json::pretty).
json::Record serialize_game_list(const std::vector<GameEntry>& rows);
json::Record serialize_history(const std::vector<Hist>& list);
json::Record serialize_updates(const std::vector<Update>& list);

}  // namespace ulvo
