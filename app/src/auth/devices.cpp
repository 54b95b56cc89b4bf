#include "auth/devices.hpp"

namespace ulvo {
namespace {

// The service sends some times in milliseconds; no time in seconds reaches 100000000001
// before the year 5138.
std::uint64_t to_seconds(std::uint64_t t) { return t >= 100'000'000'001ULL ? t / 1000 : t; }

json::Record time_value(const std::optional<std::uint64_t>& t) { return t ? json::Record(*t) : json::Record(nullptr); }

}  // namespace

void read_record(json::Reader& r, DeviceRow& out) {
  r.required("id", out.id);
  r.required("name", out.name);
  r.defaulted("place", out.place, std::string());
  r.optional("created", out.created);
  r.optional("last_seen", out.last_seen);
  r.defaulted("current", out.current, false);
}

void times_to_seconds(std::vector<DeviceRow>& rows) {
  for (auto& row : rows) {
    if (row.created) row.created = to_seconds(*row.created);
    if (row.last_seen) row.last_seen = to_seconds(*row.last_seen);
  }
}

json::JsonText serialize_device_rows(const std::vector<DeviceRow>& rows) {
  json::Record list = json::Record::array();
  for (const auto& row : rows) {
    json::Record o = json::Record::object();
    o["id"] = row.id;
    o["name"] = row.name;
    o["place"] = row.place;
    o["created"] = time_value(row.created);
    o["last_seen"] = time_value(row.last_seen);
    o["current"] = row.current;
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace ulvo
