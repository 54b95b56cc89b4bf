/*
 * Sends named events with JSON payloads to the page. The typed senders turn their state into JSON
 * text and all pass through emit_event, which checks the name, escapes the text and hands both to
 * the window shell.
 */
#include "events.hpp"

#include "games/writers.hpp"
#include "state.hpp"

namespace ulvo {

bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '/' || ch == ':' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

std::string json_for_page(std::string json_text) {
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
  auto special = [&](std::size_t i) {
    if (json_text[i] == '<') return true;
    // Near the end compare sees fewer than two bytes and does not match, and the size check keeps
    // the third byte's index in range.
    return json_text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < json_text.size() &&
           (json_text[i + 2] == '\xA8' || json_text[i + 2] == '\xA9');
  };
  std::size_t i = 0;
  while (i < json_text.size() && !special(i)) ++i;
  if (i == json_text.size()) return json_text;  // the common case: nothing to escape

  std::string out;
  out.reserve(json_text.size() + 16);
  out.append(json_text, 0, i);
  for (; i < json_text.size(); ++i) {
    if (!special(i)) {
      out += json_text[i];
    } else if (json_text[i] == '<') {
      out += "\\u003c";
    } else {
      out += json_text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two bytes here and one in the loop header, past the whole three-byte separator.
      i += 2;
    }
  }
  return out;
}

void emit_event(const Core& c, std::string_view name, const json::JsonText& payload) {
  if (!c.app || !is_event_name(name)) return;
  try {
    c.app->emit(name, json_for_page(payload.text));
  } catch (...) {
    // Delivery failures are not the sender's concern.
  }
}

void emit_games(const Core& c, const json::JsonText& game_list) { emit_event(c, "games", game_list); }

void emit_download(const Core& c, const DownloadState& s) { emit_event(c, "download", serialize_download_state(s)); }

void emit_verify(const Core& c, const VerifyState& s) { emit_event(c, "verify", serialize_verify_state(s)); }

void emit_guard_pending(const Core& c, const json::JsonText& pending_items) {
  emit_event(c, "guard_pending", pending_items);
}

}  // namespace ulvo
