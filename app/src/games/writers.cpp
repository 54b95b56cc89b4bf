#include "games/writers.hpp"

#include <cmath>

namespace ulvo {
namespace {

// JSON has no NaN or infinity; the page reads null as "unknown".
json::Record finite_or_null(double v) { return std::isfinite(v) ? json::Record(v) : json::Record(nullptr); }

}  // namespace

json::Record serialize_download_state(const DownloadState& s) {
  json::Record r = json::Record::object();
  r["id"] = s.id;
  r["name"] = s.name;
  r["version"] = s.version;
  r["stage"] = s.stage;
  r["done_bytes"] = s.done_bytes;
  r["total_bytes"] = s.total_bytes;
  r["speed"] = finite_or_null(s.speed);
  r["eta_s"] = s.eta_s ? finite_or_null(*s.eta_s) : json::Record(nullptr);
  r["paused"] = s.paused;
  return r;
}

json::Record serialize_verify_state(const VerifyState& s) {
  json::Record r = json::Record::object();
  r["id"] = s.id;
  r["stage"] = s.stage;
  r["done_bytes"] = s.done_bytes;
  r["total_bytes"] = s.total_bytes;
  r["files_done"] = s.files_done;
  r["files_total"] = s.files_total;
  r["bad"] = s.bad;
  r["missing"] = s.missing;
  r["extra"] = s.extra;
  r["message"] = s.message;
  return r;
}

}  // namespace ulvo
