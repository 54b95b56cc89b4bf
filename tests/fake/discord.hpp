// Discord's side of the sign-in as the fake service plays it. POST /auth/discord/start hands out
// the authorize address and a state; authorize() is Discord's page, which sends the browser back
// to the redirect address with a code; POST /auth/discord/finish checks the state, the code and
// the proof key's verifier against the start request's challenge (S256), and then signs the
// Discord user in to the fake accounts, or links Discord to the account of the start request's
// bearer token.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts.hpp"
#include "service.hpp"

namespace ulvo::fake {

class FakeDiscord {
 public:
  // Installs the two routes; they share this fake's state and may outlive it.
  FakeDiscord(FakeService& service, Accounts& accounts);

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

  // The e-mail address of the Discord user signed in to the browser.
  void set_user(std::string email);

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
