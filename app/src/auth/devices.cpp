/*
 * Lists the account's devices for the security page and removes one. Both commands get an access
 * token first, then send a single request, and end at the first step that fails with that step's
 * error. For the list, the rows are changed in place to seconds before they are serialized, so the
 * page does not have to tell the two units apart.
 */
#include "auth/devices.hpp"

#include "api/request.hpp"
#include "auth/approval.hpp"
#include "auth/token.hpp"
#include "commands/bodies.hpp"

namespace ulvo {
namespace {

json::Record time_value(const std::optional<std::uint64_t>& t) { return t ? json::Record(*t) : json::Record(nullptr); }

// The service sends some times in milliseconds; the page always gets seconds.
void times_to_seconds(std::vector<DeviceRow>& rows) {
  for (auto& row : rows) {
    // Only a time that is there is converted; a missing one stays missing and reaches the page as
    // null.
    if (row.created) row.created = created_seconds(*row.created);
    if (row.last_seen) row.last_seen = created_seconds(*row.last_seen);
  }
}

}  // namespace

void read_record(json::Reader& r, DeviceRow& out) {
  r.required("id", out.id);
  r.required("name", out.name);
  r.defaulted("place", out.place, std::string());
  r.optional("created", out.created);
  r.optional("last_seen", out.last_seen);
  r.defaulted("current", out.current, false);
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

CommandTask devices_list(CoreRef c) {
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));
  ApiRequest req{.method = Method::Get, .path = "/devices", .token = std::move(*token)};
  auto rows = co_await api_call<std::vector<DeviceRow>>(c, std::move(req));
  if (!rows) co_return fail(std::move(rows.error().error));
  times_to_seconds(*rows);
  co_return serialize_device_rows(*rows);
}

CommandTask device_remove(CoreRef c, std::string id) {
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));
  // The id becomes a single segment of the path, so it is escaped before it is joined on.
  ApiRequest req{.method = Method::Delete, .path = "/devices/" + escape_segment(id), .token = std::move(*token)};
  auto done = co_await api_call_ack(c, std::move(req));
  if (!done) co_return fail(std::move(done.error().error));
  // The page gets no new list here, only null for success.
  co_return json::JsonText::null();
}

}  // namespace ulvo
