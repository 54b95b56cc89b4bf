// The service's side of device keys, access tokens and the authenticator, as routes on a
// FakeService: POST /auth/challenge hands a registered device a one-time nonce, POST /auth/token
// checks the Ed25519 signature over the decoded nonce against the registered key and issues a
// token, POST /security/totp answers a bearer of an issued token with the account's URI.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service.hpp"

namespace ulvo::fake {

class FakeAuth {
 public:
  explicit FakeAuth(FakeService& service);

  // The device keys (standard base64) the account knows.
  void register_device(std::string pub);
  // Forgets a device, as a sign-out does; its tokens stop counting.
  void remove_device(const std::string& pub);
  // The device key a bearer token was issued to, while that device is known.
  std::optional<std::string> token_device(const std::string& token) const;
  void set_expires_in(std::uint64_t seconds);
  // How long the challenge answer waits, so that callers pile up behind one fetch.
  void set_challenge_delay(std::chrono::milliseconds d);
  void set_totp_uri(std::string uri);
  // Tokens are issued as this prefix and their number ("tok-1", "tok-2"... by default).
  void set_token_prefix(std::string prefix);

  std::vector<std::string> tokens() const;  // issued, oldest first
  std::vector<std::string> nonces() const;  // issued, oldest first

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ulvo::fake
