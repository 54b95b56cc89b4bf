// Standard base64 (RFC 4648 alphabet with "+" and "/"): written with "=" padding, read strictly
// (padding required, nothing outside the alphabet, unused trailing bits zero).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace ulvo {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// For secrets (a prehash): the text lives in a wiping buffer.
Secret base64_encode_secret(std::span<const std::uint8_t> bytes);

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// For secrets (a stored key): the bytes live in a wiping buffer.
std::optional<Secret> base64_decode_secret(std::string_view text);

}  // namespace ulvo
