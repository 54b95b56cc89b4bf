// The signed-in user's record as the service gives it: GET /me and its reader. The record itself
// is kept in the session.
#pragma once

#include <expected>

#include "api/request.hpp"
#include "base/json.hpp"
#include "session.hpp"

namespace ulvo {

void read_record(json::Reader& r, Me& out);

// GET /me.
rt::Task<std::expected<Me, ApiError>> api_me(CoreRef c, Secret token);

}  // namespace ulvo
