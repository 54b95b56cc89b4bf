// The JSON forms of the game library's records, as the page receives them.
#pragma once

#include "games/records.hpp"
#include "base/json.hpp"

namespace ulvo {

// Nine keys in field order; `speed` and `eta_s` are null when not finite (or absent).
json::Record serialize_download_state(const DownloadState& s);

// Ten keys in field order; the lists always arrays, `message` always a string.
json::Record serialize_verify_state(const VerifyState& s);

}  // namespace ulvo
