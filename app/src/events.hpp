// Events pushed to the page: a name and a JSON payload.
#pragma once

#include <string_view>

#include "json.hpp"

namespace ulvo {

struct Core;

// Sends one named event to the page through Core.app. A name that breaks the event-name rule is
// dropped. Safe from any thread.
void emit_event(const Core& c, std::string_view name, const json::JsonText& payload);

}  // namespace ulvo
