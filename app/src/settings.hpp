// The user's preferences.
#pragma once

#include <string>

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

}  // namespace ulvo
