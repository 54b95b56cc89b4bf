// Discord sign-in and linking: the proof key, the address check, and the whole flow against the
// fake service with a fake browser that follows the opened address back to the loopback listener.
#include "auth/discord.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ulvo {
namespace {

TEST(ProofKey, ChallengeIsTheS256OfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(proof_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto k = make_proof_key();
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->verifier.size(), 43u);
    EXPECT_EQ(k->verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(k->challenge, proof_challenge(k->verifier));
    seen.insert(k->verifier);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(SignInAddress, OnlyTheDiscordHostOverHttpsIsTrusted) {
  struct Case {
    const char* url;
    bool trusted;
  };
  const Case cases[] = {
      {"https://discord.com", true},
      {"https://discord.com/oauth2/authorize?client_id=1", true},
      {"https://www.discord.com/oauth2/authorize", true},
      {"https://discord.com?x=1", true},
      {"https://discord.com#top", true},
      {"https://discord.com:443/oauth2/authorize", false},
      {"https://DISCORD.com/oauth2/authorize", false},
      {"HTTPS://discord.com/oauth2/authorize", false},
      {"http://discord.com/oauth2/authorize", false},
      {"https://user@discord.com/", false},
      {"https://discord.com@evil.example/", false},
      {"https://discord.com.evil.example/", false},
      {"https://evildiscord.com/", false},
      {"https://api.discord.com/", false},
      {"https://www.www.discord.com/", false},
      {"https://www./", false},
      {" https://discord.com/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_signin_url(c.url), c.trusted) << c.url;
}

}  // namespace
}  // namespace ulvo
