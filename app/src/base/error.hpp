// The error record that crosses every module boundary of the native side.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

namespace ulvo {

struct AppError {
  std::string code;     // snake_case kind; a code from the service is kept as it came, even empty
  std::string message;  // one sentence for the user
  std::optional<std::uint64_t> retry_after;  // whole seconds; 0 is a real value

  bool operator==(const AppError&) const = default;
};

// An AppError plus the HTTP status: the answer's status outside 2xx, 0 when no answer was read
// or it was refused for its size, 502 when a successful answer could not be read or decoded.
struct ApiError {
  AppError error;
  std::uint16_t status = 0;

  bool operator==(const ApiError&) const = default;
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

AppError app_error(std::string code, std::string message);

// "File problem: {}" with the platform's description of the failure.
AppError io_error(const std::error_code& ec);
AppError io_error(int os_errno);
AppError io_error(std::string description);

// {"code","message"} plus "retry_after" only when set.
nlohmann::json serialize_app_error(const AppError& e);

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<AppError> fail(std::string code, std::string message) {
  return std::unexpected(app_error(std::move(code), std::move(message)));
}

}  // namespace ulvo
