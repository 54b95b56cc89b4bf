// The check of a manifest's detached Ed25519 signature against the built-in manifest key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ulvo/core/error.hpp"

namespace ulvo::core {

using PublicKey = std::array<std::uint8_t, 32>;

// The built-in manifest key (a build setting, standard padded base64); none when the build has
// none or it does not decode to 32 bytes, and then no signature matches.
const std::optional<PublicKey>& manifest_public_key();

// Strict Ed25519 (RFC 8032): exactly 64 bytes, canonical S, R and A not of small order, no
// cofactor. Success or BadSignature; no state, any thread.
StoreStatus verify_manifest_signature(std::string_view message, std::span<const std::uint8_t> signature);

// The same check against a given key (a key that is none matches nothing).
StoreStatus verify_signature(const std::optional<PublicKey>& key, std::string_view message,
                             std::span<const std::uint8_t> signature);

// Strict standard base64 (padding required, unused bits zero) of exactly 32 bytes.
std::optional<PublicKey> decode_public_key(std::string_view base64);

}  // namespace ulvo::core
