// Discord sign-in and linking: the proof key, the address check, and the whole flow against the
// fake service with a fake browser that follows the opened address back to the loopback listener.
#include "auth/discord.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "api/request.hpp"
#include "discord_flow.hpp"

namespace ulvo {
namespace {

using namespace std::chrono_literals;
using test::DiscordFlow;
using test::kMismatchPage;
using test::kSuccessPage;

TEST(ProofKey, ChallengeIsTheS256OfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(proof_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto k = make_proof_key();
    ASSERT_TRUE(k.has_value());
    // 43 characters is the length of 32 bytes in base64url without padding, and also the shortest
    // verifier RFC 7636 allows.
    EXPECT_EQ(k->verifier.size(), 43u);
    EXPECT_EQ(k->verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(k->challenge, proof_challenge(k->verifier));
    seen.insert(k->verifier);
  }
  // A set drops duplicates, so eight entries mean that no verifier came up twice.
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


TEST_F(DiscordFlow, SignsInThroughTheBrowser) {
  add_account("ann@example.com", "ann", true);
  discord.set_user("ann@example.com");
  // This query reaches the listener with a state the run did not issue. It must get the mismatch
  // page without ending the wait, so that the real return after it still completes the sign-in.
  browser.stray_queries = {"state=forged&code=stolen"};

  auto a = pc().call("auth_discord");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"({"step":"done"})");

  const auto starts = discord.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].redirect_uri, fmt::format("http://127.0.0.1:{}/callback", port));
  EXPECT_EQ(starts[0].challenge.size(), 43u);
  // A plain sign-in starts without a token; the linking test below expects one at the same
  // address.
  EXPECT_FALSE(starts[0].bearer);
  EXPECT_EQ(browser.opened(), std::vector<std::string>{fake::FakeDiscord::authorize_url(starts[0])});
  const auto pages = browser.answers();
  // One page for the stray query and one for the real return, in that order.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(fake::page_text(pages[0]), kMismatchPage);
  EXPECT_EQ(fake::page_text(pages[1]), kSuccessPage);

  // Signed in with this PC's device key, the one the start request named.
  EXPECT_TRUE(pc().c->signed_in.load());
  EXPECT_EQ(accounts.device_keys("ann@example.com"), std::vector<std::string>{starts[0].device["pub"].get<std::string>()});
  EXPECT_EQ(pc().call("me").value["username"], "ann");
  // The listener must be closed by the time the command answers, or the next run would find its
  // own port taken.
  EXPECT_TRUE(port_free());
}

TEST_F(DiscordFlow, ANewDiscordUserPicksAUserName) {
  discord.set_user("new@example.com");
  auto a = pc().call("auth_discord");
  ASSERT_TRUE(a.ok) << a.text;
  // The flow stops here: Discord has vouched for the user, but no account exists until
  // auth_username supplies the name.
  EXPECT_EQ(a.text, R"({"step":"username"})");
  auto b = pc().call("auth_username", {{"username", "newbie"}});
  EXPECT_EQ(b.text, R"({"step":"done"})");
  EXPECT_TRUE(pc().c->signed_in.load());
}

TEST_F(DiscordFlow, LinksDiscordToTheAccountSignedIn) {
  add_account("bo@example.com", "bo", false);
  pc().sign_in("bo@example.com", "a long password 1");
  // Clears the requests of the password sign-in, so that the log below holds only what the linking
  // sent.
  fake.clear_log();

  auto a = pc().call("discord_link");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  EXPECT_TRUE(accounts.discord_linked("bo@example.com"));
  ASSERT_EQ(discord.starts().size(), 1u);
  // The token on the start request is what ties this run to the account that is signed in.
  EXPECT_TRUE(discord.starts()[0].bearer);
  const auto finish = fake.requests("POST", "/auth/discord/finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_FALSE(finish[0].header("authorization")) << "the code and the verifier are the proof";
  EXPECT_TRUE(pc().c->signed_in.load());
}

TEST_F(DiscordFlow, LinkingNeedsASignIn) {
  // The device key made for the request is one the service does not know.
  auto a = pc().call("discord_link");
  EXPECT_EQ(a.code(), "unknown_device");
  // The run fails while getting its token, before the start request, so no browser opens and no
  // port stays held.
  EXPECT_EQ(sent("POST", "/auth/discord/start"), 0u);
  EXPECT_TRUE(browser.opened().empty());
  EXPECT_TRUE(port_free());
}

TEST_F(DiscordFlow, AnAddressULVODoesNotTrustIsNeverOpened) {
  // The last address has the right one only inside its query, which a search for the text anywhere
  // in the address would accept.
  for (const char* url : {"https://discord.com:443/oauth2/authorize", "https://DISCORD.COM/oauth2/authorize",
                          "http://discord.com/oauth2/authorize", "https://evil.example/?https://discord.com/"}) {
    fake.script("POST", "/auth/discord/start", fake::Answer::json({{"url", url}, {"state", "s1"}}));
    auto a = pc().call("auth_discord");
    EXPECT_EQ(a.value, json::Value({{"code", "error"}, {"message", "The server sent a sign-in address ULVO does not trust."}}))
        << url;
    // Checked in every round, since a listener left over from one address would make the next run
    // fail for another reason.
    EXPECT_TRUE(port_free()) << url;
  }
  EXPECT_TRUE(browser.opened().empty());
}

TEST_F(DiscordFlow, AStartAnswerWithAnEmptyStateIsRefused) {
  fake.script("POST", "/auth/discord/start",
              fake::Answer::json({{"url", "https://discord.com/oauth2/authorize"}, {"state", ""}}));
  auto a = pc().call("auth_discord");
  EXPECT_EQ(a.value, json::Value({{"code", "bad_response"}, {"message", bad_response_error().error.message}}));
  EXPECT_TRUE(browser.opened().empty());
  EXPECT_TRUE(port_free());
  EXPECT_EQ(sent("POST", "/auth/discord/finish"), 0u);
}

TEST_F(DiscordFlow, EndsWithoutACode) {
  struct Case {
    const char* what;
    // These set the fake browser: whether it opens at all, whether the user approves, and whether
    // it returns to the listener. Each case turns off exactly one of them.
    bool opens, approves, comes_back;
    AppError error;
  };
  const Case cases[] = {
      {"no browser", false, true, true, app_error("error", "ULVO could not open your browser.")},
      {"refused on Discord", true, false, true, app_error("discord_denied", "Discord sign-in was not completed.")},
      {"never back", true, true, false, app_error("timeout", "Discord sign-in took too long. Try again.")},
  };
  Timings t = timings();
  // Only the third case runs into this limit; it is short so that the test does not sit through
  // the real wait.
  t.discord_wait_limit = 200ms;
  pc(t);
  for (const auto& c : cases) {
    browser.fails = !c.opens;
    browser.approve = c.approves;
    browser.comes_back = c.comes_back;
    auto a = pc().call("auth_discord");
    EXPECT_EQ(a.value, serialize_app_error(c.error)) << c.what;
    EXPECT_TRUE(port_free()) << c.what;
  }
  // None of the three runs ever received a code, so there was nothing to finish.
  EXPECT_EQ(sent("POST", "/auth/discord/finish"), 0u);
}

TEST_F(DiscordFlow, CancelEndsTheWait) {
  browser.comes_back = false;
  auto run = start("auth_discord");
  // Cancelling is held back until the browser has been opened, so that it meets a run under way
  // and not one that has yet to begin.
  ASSERT_TRUE(pc().app->drain_until([&] { return !browser.opened().empty(); }));
  EXPECT_TRUE(pc().call("auth_cancel").ok);
  EXPECT_EQ(answer_of(run).code(), "cancelled");
  EXPECT_TRUE(port_free());
}

TEST_F(DiscordFlow, ANewRunEndsTheWaitOfTheOneBefore) {
  add_account("cy@example.com", "cy", true);
  discord.set_user("cy@example.com");
  Timings t = timings();
  t.discord_listen_retry = 100ms;  // the product's pace: the old wait lets go of the port well within it
  pc(t);
  browser.comes_back = false;
  auto first = start("auth_discord");
  ASSERT_TRUE(pc().app->drain_until([&] { return browser.opened().size() == 1; }));
  // Changed only after the first run has opened its page. That page therefore never returns, and
  // the first run can end only by being cancelled.
  browser.comes_back = true;
  // The second run needs the port that the first still holds, so it has to end that wait and then
  // try the port again.
  auto second = pc().call("auth_discord");
  EXPECT_EQ(second.text, R"({"step":"done"})");
  EXPECT_EQ(answer_of(first).code(), "cancelled");
}

TEST_F(DiscordFlow, APortHeldByAnotherProgram) {
  // Held until the end of the test, so every attempt of the run to listen fails.
  auto other = open_loopback_listener(port);
  ASSERT_TRUE(other.has_value());
  Timings t = timings();
  // A tiny pause between attempts lets the run use them up quickly.
  t.discord_listen_retry = 1ms;
  auto a = pc(t).call("auth_discord");
  EXPECT_EQ(a.value, json::Value({{"code", "port_busy"},
                                  {"message", fmt::format("Another program is using port {} on this PC, which Discord "
                                                          "sign-in needs. Close it (or a second copy of ULVO) and try "
                                                          "again.",
                                                          port)}}));
  // The port is taken before the service is contacted, so a busy one costs no proof and no start
  // request.
  EXPECT_EQ(fake.log().size(), 0u) << "nothing is asked of the service";
}

TEST_F(DiscordFlow, ABadProofIsSentAgainOnceAtTheStartOnly) {
  add_account("di@example.com", "di", true);
  discord.set_user("di@example.com");

  // Two refusals, one for the first request and one for the repeat, so the error reaches the
  // caller. Two requests to /pow show that the repeat carries a newly fetched proof.
  fake.script("POST", "/auth/discord/start", fake::FakeService::pow_invalid(), 2);
  EXPECT_EQ(pc().call("auth_discord").code(), "pow_invalid");
  EXPECT_EQ(sent("POST", "/auth/discord/start"), 2u);
  EXPECT_EQ(sent("POST", "/pow"), 2u);
  EXPECT_TRUE(browser.opened().empty());

  fake.clear_log();
  // One refusal here is overcome by the repeat, so the run goes on to the finish request. The
  // refusal there is final: it is sent once, its error is passed on and the PC stays signed out.
  fake.script("POST", "/auth/discord/start", fake::FakeService::pow_invalid(), 1);
  fake.script("POST", "/auth/discord/finish", fake::FakeService::pow_invalid(), 1);
  EXPECT_EQ(pc().call("auth_discord").code(), "pow_invalid");
  EXPECT_EQ(sent("POST", "/auth/discord/start"), 2u);
  EXPECT_EQ(sent("POST", "/auth/discord/finish"), 1u);
  EXPECT_FALSE(pc().c->signed_in.load());
}

}  // namespace
}  // namespace ulvo
