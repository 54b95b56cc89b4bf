// The account's devices as the security page lists them, and removing one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace ulvo {

// One device of the account, as GET /devices describes it; times in Unix seconds.
struct DeviceRow {
  std::string id;
  std::string name;
  std::string place;                     // empty when the service sends none
  std::optional<std::uint64_t> created;
  std::optional<std::uint64_t> last_seen;
  bool current = false;                  // the device that asked: this PC
  bool operator==(const DeviceRow&) const = default;
};

// Reads the times as the service sends them (seconds or milliseconds).
void read_record(json::Reader& r, DeviceRow& out);

// A compact JSON array of objects with all six keys in field order, a missing time as null.
json::JsonText serialize_device_rows(const std::vector<DeviceRow>& rows);

}  // namespace ulvo
