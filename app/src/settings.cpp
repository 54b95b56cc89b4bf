#include "settings.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>

#include "base/data_dir.hpp"
#include "base/small_file.hpp"
#include "platform/autostart.hpp"
#include "platform/dialogs.hpp"
#include "state.hpp"

namespace ulvo {
namespace fs = std::filesystem;

// Found by the record reader through the types' namespace.
static void read_record(json::Reader& r, Rate& rate) {
  // A rate's missing members take the plain rate defaults, for speed_playing too.
  r.defaulted("on", rate.on, false);
  r.defaulted("value", rate.value, 5.0);
  r.defaulted("unit", rate.unit, std::string("MB/s"));
}

static void read_record(json::Reader& r, Schedule& sch) {
  r.defaulted("on", sch.on, false);
  r.defaulted("from", sch.from, std::string("22:00"));
  r.defaulted("to", sch.to, std::string("07:00"));
}

namespace {

constexpr const char* kChooseUnit = "Choose KB/s, MB/s or Mbit/s.";
constexpr const char* kSpeedRange = "Enter a speed between 0.1 and 100000.";
constexpr const char* kTimes = "Enter the times as HH:MM, for example 22:00.";
constexpr const char* kStartup = "Windows would not let ULVO change startup.";
constexpr const char* kLocalDrive = "Choose a folder on a local drive.";
constexpr const char* kCannotUse = "ULVO cannot use that folder. Pick another one.";

// Far above any settings file the program writes (a few hundred bytes).
constexpr std::uint64_t kSettingsFileLimit = 1024 * 1024;

constexpr double kMinSpeed = 0.1;
constexpr double kMaxSpeed = 100000.0;

fs::path settings_path() { return data_dir() / "settings.json"; }

bool is_utf8(std::string_view bytes) {
  return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

// A path as text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& p) {
  const std::string& bytes = p.native();
  if (is_utf8(bytes)) return bytes;
  char* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

const json::Value* member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool bool_member(const json::Value& obj, const char* key) {
  const json::Value* m = member(obj, key);
  return m && m->is_boolean() && m->get<bool>();
}

std::string string_member(const json::Value& obj, const char* key) {
  const json::Value* m = member(obj, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// An absolute folder that a system call reads as written: a NUL would end the path early, at
// another folder than the one stored.
bool usable_games_dir(std::string_view g) { return !g.empty() && g.front() == '/' && g.find('\0') == std::string_view::npos; }

json::Record rate_record(const Rate& r) {
  json::Record o = json::Record::object();
  o["on"] = r.on;
  o["value"] = r.value;
  o["unit"] = r.unit;
  return o;
}

std::optional<Settings> settings_from(const json::Document& doc, const Settings& d) {
  if (!doc.value().is_object()) return std::nullopt;
  json::Reader r(doc);
  Settings s;
  r.defaulted("games_dir", s.games_dir, d.games_dir);
  r.defaulted("speed", s.speed, d.speed);
  r.defaulted("speed_playing", s.speed_playing, d.speed_playing);
  r.defaulted("schedule", s.schedule, d.schedule);
  r.defaulted("autostart", s.autostart, d.autostart);
  r.defaulted("close_to_tray", s.close_to_tray, d.close_to_tray);
  r.defaulted("appear_offline", s.appear_offline, d.appear_offline);
  if (!r.ok()) return std::nullopt;
  // The file is the program's own, but anything may have written it: a folder a patch would
  // refuse is not taken from it either.
  if (!usable_games_dir(s.games_dir)) s.games_dir = d.games_dir;
  return s;
}

// What a checked patch still has to do outside memory. Kept apart from the checks so that a
// patch either passes every check before anything is touched, or touches nothing.
struct SideEffects {
  bool make_games_dir = false;
  std::optional<bool> autostart;
  std::string autostart_entry;  // when autostart is true
};

Status check_patch(const json::Value& p, Settings& s, SideEffects& fx) {
  if (const json::Value* v = member(p, "speed")) {
    auto r = check_rate(*v);
    if (!r) return std::unexpected(r.error());
    s.speed = std::move(*r);
  }
  if (const json::Value* v = member(p, "speed_playing")) {
    auto r = check_rate(*v);
    if (!r) return std::unexpected(r.error());
    s.speed_playing = std::move(*r);
  }
  if (const json::Value* v = member(p, "schedule")) {
    Schedule sch;
    if (v->is_object()) {
      sch.on = bool_member(*v, "on");
      sch.from = string_member(*v, "from");
      sch.to = string_member(*v, "to");
    }
    if (!parse_hhmm(sch.from) || !parse_hhmm(sch.to)) return fail("error", kTimes);
    s.schedule = std::move(sch);
  }
  if (const json::Value* v = member(p, "close_to_tray"); v && v->is_boolean()) s.close_to_tray = v->get<bool>();
  if (const json::Value* v = member(p, "appear_offline"); v && v->is_boolean()) s.appear_offline = v->get<bool>();
  if (const json::Value* v = member(p, "autostart"); v && v->is_boolean()) {
    const bool on = v->get<bool>();
    if (on) {
      auto program = platform::running_program();
      if (!program) return std::unexpected(io_error(program.error()));
      // A path the entry cannot hold (a newline would start a key of its own) is refused, not
      // written as some other program.
      auto entry = platform::autostart_entry(*program);
      if (!entry) return fail("error", kStartup);
      fx.autostart_entry = std::move(*entry);
    }
    fx.autostart = on;
    s.autostart = on;
  }
  if (const json::Value* v = member(p, "games_dir"); v && v->is_string()) {
    const std::string& g = v->get_ref<const std::string&>();
    if (!usable_games_dir(g)) return fail("error", kLocalDrive);
    s.games_dir = g;
    fx.make_games_dir = true;
  }
  return {};
}

// The folder first: of the two, only start at login is visible outside ULVO, so it is the last
// thing that can fail.
Status run_side_effects(const Settings& s, const SideEffects& fx) {
  if (fx.make_games_dir) {
    std::error_code ec;
    fs::create_directories(s.games_dir, ec);
    if (ec || !fs::is_directory(s.games_dir, ec)) return fail("error", kCannotUse);
  }
  if (fx.autostart) {
    std::error_code ec = *fx.autostart ? platform::write_autostart_entry(fx.autostart_entry)
                                       : platform::remove_autostart_entry();
    if (ec) return fail("error", kStartup);
  }
  return {};
}

}  // namespace

Settings default_settings() {
  Settings s;
  s.games_dir = path_text(data_dir() / "games");
  return s;
}

Settings load_settings() {
  Settings defaults = default_settings();
  // Every failure gives the defaults: missing, unreadable, not a plain file, too large, bad.
  auto text = read_small_file(settings_path(), kSettingsFileLimit);
  if (!text) return defaults;
  auto doc = json::read_document(*text);
  if (!doc) return defaults;
  return settings_from(*doc, defaults).value_or(std::move(defaults));
}

Settings settings_snapshot(const Core& c) { return c.settings.copy(); }

json::Record serialize_settings(const Settings& s) {
  json::Record o = json::Record::object();
  o["games_dir"] = s.games_dir;
  o["speed"] = rate_record(s.speed);
  o["speed_playing"] = rate_record(s.speed_playing);
  json::Record sch = json::Record::object();
  sch["on"] = s.schedule.on;
  sch["from"] = s.schedule.from;
  sch["to"] = s.schedule.to;
  o["schedule"] = std::move(sch);
  o["autostart"] = s.autostart;
  o["close_to_tray"] = s.close_to_tray;
  o["appear_offline"] = s.appear_offline;
  return o;
}

std::string settings_file_text(const Settings& s) { return json::pretty(serialize_settings(s)); }

Result<Rate> check_rate(const json::Value& v) {
  if (!v.is_object() || v.empty()) return fail("error", kChooseUnit);
  const bool on = bool_member(v, "on");
  const json::Value* value = member(v, "value");
  double x = value && value->is_number() ? value->get<double>() : 0.0;
  const json::Value* unit = member(v, "unit");
  if (!unit || !unit->is_string()) return fail("error", kChooseUnit);
  const std::string& u = unit->get_ref<const std::string&>();
  if (u != "KB/s" && u != "MB/s" && u != "Mbit/s") return fail("error", kChooseUnit);
  if (on) {
    if (!std::isfinite(x) || x < kMinSpeed || x > kMaxSpeed) return fail("error", kSpeedRange);
  } else {
    x = std::isfinite(x) ? std::clamp(x, kMinSpeed, kMaxSpeed) : 5.0;
  }
  return Rate{on, x, u};
}

std::optional<std::uint32_t> parse_hhmm(std::string_view t) {
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view part) -> std::optional<std::uint32_t> {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint32_t n = 0;
    for (char ch : part) {
      if (ch < '0' || ch > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint32_t>(ch - '0');
      if (n >= 60) return std::nullopt;  // too large for either part; also keeps n from wrapping
    }
    return n;
  };
  auto h = number(t.substr(0, colon));
  auto m = number(t.substr(colon + 1));
  if (!h || !m || t.size() != 5 || *h >= 24) return std::nullopt;
  return *h * 60 + *m;
}

Result<Settings> apply_settings_patch(SettingsCell& cell, const json::Value& patch) {
  // One patch at a time, from its snapshot to its save: a second patch starts from the first
  // one's result, and two writes of settings.json never overlap.
  std::lock_guard turn(cell.patch_turn_);
  Settings s = cell.copy();
  if (patch.is_object()) {
    SideEffects fx;
    if (auto ok = check_patch(patch, s, fx); !ok) return std::unexpected(ok.error());
    if (auto ok = run_side_effects(s, fx); !ok) return std::unexpected(ok.error());
  }
  cell.set(s);
  // The new record holds for this run even when it cannot be saved.
  (void)write_atomic(settings_path(), settings_file_text(s));
  return s;
}

// ---- commands --------------------------------------------------------------------------------

Result<json::JsonText> settings_get(const CoreRef& c) { return serialize_settings(settings_snapshot(*c)); }

Result<json::JsonText> settings_set(const CoreRef& c, const json::Value& patch) {
  auto s = apply_settings_patch(c->settings, patch);
  if (!s) return std::unexpected(s.error());
  // Whatever the value: the presence loop decides what to send on its next round.
  if (patch.is_object() && patch.contains("appear_offline")) c->presence_wake.signal();
  return serialize_settings(*s);
}

rt::Task<Result<json::JsonText>> settings_pick_folder(CoreRef c) {
  auto dialogs = platform::gtk_dialogs(c->app);
  co_return co_await pick_games_folder(c, std::move(dialogs));
}

rt::Task<Result<json::JsonText>> pick_games_folder(CoreRef c, std::shared_ptr<platform::Dialogs> dialogs) {
  platform::PickedFolder picked = co_await platform::pick_folder(*dialogs, "Choose the folder for your games");
  if (!picked) co_return json::JsonText::null();
  // A path that is not UTF-8 cannot be stored as the text it is; its replacement text would name
  // another folder.
  if (!is_utf8(picked->native())) co_return fail("error", kCannotUse);
  json::Value patch = json::Value::object();
  patch["games_dir"] = picked->native();
  // The patch waits for its turn and touches the disk: off the task pool. The work holds only
  // pointers into this frame, which outlives it: g++ 12 destroys a closure handed through a
  // co_await expression twice, which is harmless only for plain captures.
  auto apply = [cell = &c->settings, p = &patch] { return apply_settings_patch(*cell, *p); };
  auto s = co_await c->runtime->blocking(apply);
  if (!s) co_return std::unexpected(s.error());
  co_return serialize_settings(*s);
}

}  // namespace ulvo
