/*
 * Reads each record field by field under its JSON name; the array form carries no names, so the
 * order of the calls is the order of the values.
 */
#include "games/records.hpp"

#include "base/json.hpp"

namespace ulvo {

void read_record(json::Reader& r, Art& out) {
  // Absent and null are the same: no picture of that kind.
  r.optional("cover", out.cover);
  r.optional("hero", out.hero);
  r.optional("logo", out.logo);
}

void read_record(json::Reader& r, ApiGame& out) {
  r.required("id", out.id);
  r.required("name", out.name);
  r.required("version", out.version);
  // An array of just id, name and version still reads; access is then false, so merge_updates
  // skips the game.
  r.defaulted("size", out.size, std::uint64_t{0});
  r.defaulted("notes", out.notes, std::vector<std::string>{});
  r.defaulted("access", out.access, false);
  r.defaulted("art", out.art, Art{});
}

void read_record(json::Reader& r, Hist& out) {
  r.required("game", out.game);
  r.required("name", out.name);
  r.required("version", out.version);
  r.required("bytes", out.bytes);
  r.required("when", out.when);
}

// One entry lacking a field makes load_updates return an empty list.
void read_record(json::Reader& r, Update& out) {
  r.required("game", out.game);
  r.required("version", out.version);
  r.required("notes", out.notes);
  r.required("seen", out.seen);
}

}  // namespace ulvo
