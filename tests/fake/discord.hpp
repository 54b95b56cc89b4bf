// Discord's side of the sign-in as the fake service plays it. POST /auth/discord/start hands out
// the authorize address and a state; authorize() is Discord's page, which sends the browser back
// to the redirect address with a code; POST /auth/discord/finish checks the state, the code and
// the proof key's verifier against the start request's challenge (S256).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service.hpp"

namespace ulvo::fake {

class FakeDiscord {
 public:
  // Installs the two routes; the routes share the fake's state, so either may go first.
  explicit FakeDiscord(FakeService& service);

  struct Start {
    std::string state;
    std::string challenge;
    std::string redirect_uri;
    nlohmann::json device;
    std::optional<std::string> bearer;  // the token of a link request
    std::string code;                   // handed out by authorize; empty until then
    bool finished = false;
  };
  std::vector<Start> starts() const;

  // What finish answers a sign-in that checks out; a link is answered {"linked": true}.
  void set_sign_in_answer(nlohmann::json answer);

  // The address Discord's page sends the browser back to: with a code when the user approves,
  // with the error "access_denied" otherwise. None for an address this fake did not hand out.
  std::optional<std::string> authorize(const std::string& url, bool approve);

  // The authorize address for a start: https://discord.com/oauth2/authorize?...
  static std::string authorize_url(const Start& s);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Percent-encoding of everything but the unreserved characters, and its reverse.
std::string url_encode(std::string_view s);
std::string url_decode(std::string_view s);

}  // namespace ulvo::fake
