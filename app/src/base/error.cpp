#include "base/error.hpp"

#include <cstring>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace ulvo {

AppError app_error(std::string code, std::string message) {
  return AppError{std::move(code), std::move(message), std::nullopt};
}

AppError io_error(std::string description) {
  return app_error("io", fmt::format("File problem: {}", description));
}

AppError io_error(int os_errno) {
  // The system's own wording for the number, then the number, as the platform's error text reads.
  char buf[256];
  const char* text = strerror_r(os_errno, buf, sizeof buf);
  return io_error(fmt::format("{} (os error {})", text, os_errno));
}

AppError io_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_error(ec.value());
  return io_error(ec.message());
}

nlohmann::json serialize_app_error(const AppError& e) {
  // Field order and byte order coincide for these three keys.
  nlohmann::json j = {{"code", e.code}, {"message", e.message}};
  if (e.retry_after) j["retry_after"] = *e.retry_after;
  return j;
}

}  // namespace ulvo
