// The on-PC authenticator: the account's TOTP secret, kept as the authenticator URI the service
// sent, protected in totp.bin; the current six-digit code and the URI as a QR code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "platform/protect.hpp"

namespace ulvo {

std::filesystem::path totp_path();

// The bytes of the first "secret=" parameter of the URI's query, read as Base32 ("=" skipped
// anywhere, lower case allowed, leftover bits dropped); at least 10 bytes.
Result<Secret> totp_secret(std::string_view uri);

// Checks the URI's secret, then writes the URI protected to totp.bin (replacing an older one).
Status save_totp(std::string_view uri);

// The URI kept in totp.bin: "no_totp" when the file cannot be read, "dpapi" when it does not
// open, "error" when it is not UTF-8. `ask` as for unprotect_data: the window thread's commands
// never wait for the Secret Service.
Result<Secret> load_totp(platform::Ask ask = platform::Ask::IfUnanswered);

struct TotpCode {
  std::string code;        // 6 digits
  std::uint32_t remaining; // 1 to 30 seconds
};

// RFC 6238 with HMAC-SHA-1, 30-second steps from the epoch, 6 digits, whatever the URI asks for.
TotpCode totp_code(std::span<const std::uint8_t> secret, std::uint64_t unix_now);

// The text as a QR code at level M in the smallest version that holds it, drawn as one SVG
// text: a white background with a 4-module quiet zone and one black square per dark module,
// each module u = ceil(180 / (size + 8)) pixels wide.
Result<std::string> qr_svg(std::string_view text);

}  // namespace ulvo
