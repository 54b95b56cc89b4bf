#include "auth/me.hpp"

namespace ulvo {

void read_record(json::Reader& r, Me& out) {
  r.required("id", out.id);
  r.required("username", out.username);
  r.optional("email", out.email);
  r.defaulted("role", out.role, std::string());
  r.defaulted("discord", out.discord, false);
  r.defaulted("has_password", out.has_password, false);
  r.optional("by_username", out.by_username);
  r.optional("device_id", out.device_id);
  r.optional("avatar", out.avatar);
}

// Named before its co_await: g++ 12 relocates a temporary of a co_await expression bytewise.
rt::Task<std::expected<Me, ApiError>> api_me(CoreRef c, Secret token) {
  ApiRequest req{.method = Method::Get, .path = "/me", .token = std::move(token)};
  co_return co_await api_call<Me>(std::move(c), std::move(req));
}

}  // namespace ulvo
