// The signed-in state: device key, access token, a sign-in waiting for its second step, and the
// signed-in user.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/secret.hpp"

namespace ulvo {

// The signed-in user as GET /me gives it.
struct Me {
  std::string id;
  std::string username;
  std::optional<std::string> email;
  std::string role;
  bool discord = false;
  bool has_password = false;
  std::optional<bool> by_username;
  std::optional<std::string> device_id;
  std::optional<std::string> avatar;
  bool operator==(const Me&) const = default;
};

// An Ed25519 signing key: the 32-byte seed (wiped when dropped) and its public key.
struct DeviceKey {
  Secret seed;                          // 32 bytes
  std::array<std::uint8_t, 32> pub{};   // RFC 8032 encoding of A
};

struct PendingSignIn {
  std::string ticket;
  std::string email;              // normalised
  std::optional<Secret> prehash;  // 32 raw bytes
};

struct Session {
  std::optional<DeviceKey> key;
  std::optional<Secret> token;
  std::optional<std::chrono::steady_clock::time_point> token_expiry;
  std::optional<PendingSignIn> pending;
  std::optional<Me> me;

  void clear() { *this = Session{}; }
};

}  // namespace ulvo
