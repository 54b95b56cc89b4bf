// Game art: pictures the service keeps under art keys, fetched without a token and handed to the
// page as data URLs. Core.pictures keeps the pictures asked for most recently, within its budget;
// one it let go is fetched again when next asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http.hpp"

namespace ulvo {

// The largest picture accepted, announced or found while reading.
inline constexpr std::uint64_t kArtLimit = 8'388'608;  // 8 MiB
// The longest side a picture may have: twice a cover or hero on the largest screens. The page
// decodes what it is given, and a small file can claim sides that would take gigabytes.
inline constexpr std::uint32_t kArtSideLimit = 4096;

// 1 to 128 bytes of A-Z, a-z, 0-9, "_", "-", "." and "/", whose "/"-separated parts are neither
// empty nor "." or "..". Such a key goes into the request's path as it stands.
bool is_art_key(std::string_view key);

// The answer's content type without its parameters, trimmed; empty when the header is missing or
// holds anything but visible ASCII and tabs.
std::string media_type(const HttpAnswer& answer);

}  // namespace ulvo
