// Events pushed to the page: a name and a JSON payload.
//
// Every sender hands the event to Core.app, whose one ordered queue onto the window thread also
// carries the answers of asynchronous commands, so each sending thread's order is kept across
// both. Senders take no lock of Core and never report a failure.
#pragma once

#include <string>
#include <string_view>

#include "games/records.hpp"
#include "base/json.hpp"

namespace ulvo {

struct Core;

// The window shell accepts only names made of ASCII letters, digits, "-", "/", ":" and "_".
bool is_event_name(std::string_view name);

// JSON text made safe to place inside a script or a page as it is: every "<" and the line
// separators U+2028 and U+2029 are written as \u escapes. These can only stand inside strings,
// so the text still decodes to the same value.
std::string json_for_page(std::string json_text);

// Sends one named event to the page through Core.app. A name that breaks the event-name rule is
// dropped. Safe from any thread.
void emit_event(const Core& c, std::string_view name, const json::JsonText& payload);

// "games": the whole library, as the game list writer writes it.
void emit_games(const Core& c, const json::JsonText& game_list);
// "download": one job's progress.
void emit_download(const Core& c, const DownloadState& s);
// "verify": one verify job's progress or outcome.
void emit_verify(const Core& c, const VerifyState& s);
// "guard_pending": the approvals waiting on this device, as the pending-items writer writes them.
void emit_guard_pending(const Core& c, const json::JsonText& pending_items);

}  // namespace ulvo
