// The user's preferences: the record, its file, the one writer of Core.settings and the three
// settings commands.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"
#include "base/runtime.hpp"

namespace ulvo {

struct Rate {
  bool on = false;
  double value = 0.0;
  std::string unit;  // "KB/s", "MB/s" or "Mbit/s"
  bool operator==(const Rate&) const = default;
};

struct Schedule {
  bool on = false;
  std::string from;  // "HH:MM"
  std::string to;
  bool operator==(const Schedule&) const = default;
};

struct Settings {
  std::string games_dir;
  Rate speed{false, 5.0, "MB/s"};
  Rate speed_playing{true, 1.0, "MB/s"};
  Schedule schedule{false, "22:00", "07:00"};
  bool autostart = false;
  bool close_to_tray = true;
  bool appear_offline = false;
  bool operator==(const Settings&) const = default;
};

// Core.settings: the record behind its blocking lock, plus the turn that whole patches take one
// after another, so that two patches at once cannot lose one and their saves never overlap. The
// turn is never taken by readers, and the record's own lock is only taken inside it to copy and
// to replace.
class SettingsCell : public Locked<Settings> {
 public:
  using Locked<Settings>::Locked;

 private:
  friend Result<Settings> apply_settings_patch(SettingsCell& cell, const json::Value& patch);
  std::mutex patch_turn_;
};

struct Core;
using CoreRef = std::shared_ptr<Core>;

// The defaults; games_dir is the data folder's "games" (so the data folder exists afterwards).
Settings default_settings();

// The record to start with, read strictly from settings.json in the data folder: any failure gives
// default_settings. Never writes.
Settings load_settings();

Settings settings_snapshot(const Core& c);

// The record as JSON, keys in field order: compact for the page, pretty for settings.json.
json::Record serialize_settings(const Settings& s);
std::string settings_file_text(const Settings& s);

// Checks a patch from the page, applies its side effects (games folder, start at login), stores
// the record and saves settings.json. A failed check or side effect changes nothing stored.
Result<Settings> apply_settings_patch(SettingsCell& cell, const json::Value& patch);

Result<Rate> check_rate(const json::Value& v);

// "HH:MM" as minutes after midnight (0 to 1439).
std::optional<std::uint32_t> parse_hhmm(std::string_view t);

// ---- commands --------------------------------------------------------------------------------

namespace platform {
class Dialogs;
}

Result<json::JsonText> settings_get(const CoreRef& c);
Result<json::JsonText> settings_set(const CoreRef& c, const json::Value& patch);
// Shows the folder picker through the window shell of Core.app.
rt::Task<Result<json::JsonText>> settings_pick_folder(CoreRef c);
// The same with a given picker (tests hand in their own).
rt::Task<Result<json::JsonText>> pick_games_folder(CoreRef c, std::shared_ptr<platform::Dialogs> dialogs);

}  // namespace ulvo
