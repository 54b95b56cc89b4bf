// The server connection handle kept in Core.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/locked.hpp"

namespace ulvo {

class HttpClient;  // the shared HTTPS client (api module)

// The 429 cool-down: the instant before which the background loops do not send.
using CooldownSlot = Locked<std::optional<std::chrono::steady_clock::time_point>>;

struct Api {
  std::string base;                     // "https://..." without a trailing "/"
  std::shared_ptr<HttpClient> client;   // never changes
  std::shared_ptr<CooldownSlot> blocked_until = std::make_shared<CooldownSlot>();
};

}  // namespace ulvo
