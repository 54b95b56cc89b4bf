#include "ulvo/core/signature.hpp"

#include <sodium.h>

#ifndef ULVO_MANIFEST_PUBLIC_KEY
#define ULVO_MANIFEST_PUBLIC_KEY ""
#endif

namespace ulvo::core {
namespace {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::optional<PublicKey> decode_public_key(std::string_view base64) {
  if (!sodium_ready() || base64.empty()) return std::nullopt;
  PublicKey key{};
  std::size_t len = 0;
  const char* end = nullptr;
  // libsodium's decoder is strict: padding required, unused trailing bits must be zero.
  if (sodium_base642bin(key.data(), key.size(), base64.data(), base64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64.data() + base64.size() || len != key.size())
    return std::nullopt;
  return key;
}

const std::optional<PublicKey>& manifest_public_key() {
  static const std::optional<PublicKey> key = decode_public_key(ULVO_MANIFEST_PUBLIC_KEY);
  return key;
}

StoreStatus verify_signature(const std::optional<PublicKey>& key, std::string_view message,
                             std::span<const std::uint8_t> signature) {
  if (!key || !sodium_ready()) return store_fail(StoreError::bad_signature());
  if (signature.size() != crypto_sign_BYTES) return store_fail(StoreError::bad_signature());
  // libsodium verifies strictly: canonical S, canonical A, R and A of small order refused, and
  // the recomputed R compared byte for byte without the cofactor.
  if (crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key->data()) != 0)
    return store_fail(StoreError::bad_signature());
  return {};
}

StoreStatus verify_manifest_signature(std::string_view message, std::span<const std::uint8_t> signature) {
  return verify_signature(manifest_public_key(), message, signature);
}

}  // namespace ulvo::core
