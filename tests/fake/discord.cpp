/*
 * Plays a PKCE sign-in in three steps that meet in one mutex-guarded list of starts. The start
 * route appends an entry, authorize() finds it again by its address and writes a code into it, and
 * the finish route accepts that code once. The order matters: an entry whose code is still empty
 * cannot finish. Both routes hold the state by shared pointer, while the accounts are captured by
 * reference and so must live as long as the routes can be called.
 */
#include "discord.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace ulvo::fake {
namespace {

std::string base64url_sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  // SHA-256's 32 bytes become 44 base64 characters, the last one padding. Swapping '+' and '/' and
  // dropping the '=' leaves the 43 characters of an S256 challenge.
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  std::string out(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
  for (auto& ch : out) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The raw value of a query parameter, decoded.
std::optional<std::string> param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const auto eq = part.find('=');
    // The first match wins, and a part without '=' is skipped even when its text equals the name.
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return url_decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool is_string(const nlohmann::json& body, const char* key) {
  // contains() has to come first: operator[] on a const object must not be given a missing key.
  return body.is_object() && body.contains(key) && body[key].is_string();
}

}  // namespace

struct FakeDiscord::State {
  mutable std::mutex m;
  std::vector<Start> starts;
  std::string user = "discord-user@example.com";
  int next = 1;
};

std::string url_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Decodes '%' only when two hex digits follow: "%7E" becomes "~", while the sign in "100%" is
    // copied as it stands. A '+' stays a '+'.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

FakeDiscord::FakeDiscord(FakeService& service, Accounts& accounts) : s_(std::make_shared<State>()) {
  service.route("POST", "/auth/discord/start", [s = s_](const Request& req, const std::smatch&, FakeService& svc) {
    const auto body = req.json();
    if (!is_string(body, "code_challenge") || !is_string(body, "redirect_uri") || !body.contains("device") ||
        !body["device"].is_object())
      return Answer::error(400, "bad_request", "The sign-in request is incomplete.");
    // Comes after the field checks because check_pow uses up the challenge; an incomplete request
    // does not cost the client its proof.
    if (!body.contains("pow") || !svc.check_pow(body["pow"], "discord")) return FakeService::pow_invalid();
    Start st;
    st.challenge = body["code_challenge"].get<std::string>();
    st.redirect_uri = body["redirect_uri"].get<std::string>();
    st.device = body["device"];
    // 7 is the length of "Bearer ". Without such a header the token stays empty, which the finish
    // route takes as a plain sign-in rather than a link.
    if (auto auth = req.header("authorization"); auth && auth->starts_with("Bearer ")) st.bearer = auth->substr(7);
    std::lock_guard l(s->m);
    // The first state is "st-1~x". authorize() cuts the number out from between "st-" and "~", so
    // the two places must change together.
    st.state = "st-" + std::to_string(s->next++) + "~x";
    s->starts.push_back(st);
    return Answer::json({{"url", authorize_url(st)}, {"state", st.state}});
  });

  service.route("POST", "/auth/discord/finish",
                [s = s_, &accounts](const Request& req, const std::smatch&, FakeService&) {
                  const auto body = req.json();
                  if (!is_string(body, "code") || !is_string(body, "code_verifier") || !is_string(body, "state"))
                    return Answer::error(400, "bad_request", "The sign-in request is incomplete.");
                  Start st;
                  std::string user;
                  {
                    // The start and the user are copied out in this block, so the lock is released
                    // before the accounts are called.
                    std::lock_guard l(s->m);
                    auto it = std::find_if(s->starts.begin(), s->starts.end(),
                                           [&](const Start& e) { return e.state == body["state"].get<std::string>(); });
                    if (it == s->starts.end()) return Answer::error(400, "discord_state", "That sign-in is unknown.");
                    // An empty code means authorize() has not approved this start yet. A refusal
                    // here or at the verifier leaves the start open for another try.
                    if (it->finished || it->code.empty() || it->code != body["code"].get<std::string>())
                      return Answer::error(400, "discord_code", "Discord did not accept that sign-in.");
                    if (base64url_sha256(body["code_verifier"].get<std::string>()) != it->challenge)
                      return Answer::error(400, "pkce_mismatch", "The sign-in did not come from this PC.");
                    // Set under the same lock as the checks, so two requests with the same code
                    // cannot both pass. It stays set even if the link below is refused.
                    it->finished = true;
                    st = *it;
                    user = s->user;
                  }
                  if (!st.bearer) return Answer::json(accounts.discord_sign_in(user, st.device));
                  if (!accounts.discord_link(*st.bearer)) return Answer::error(401, "unauthorized", "Sign in again.");
                  return Answer::json({{"linked", true}});
                });
}

std::vector<FakeDiscord::Start> FakeDiscord::starts() const {
  std::lock_guard l(s_->m);
  return s_->starts;
}

void FakeDiscord::set_user(std::string email) {
  std::lock_guard l(s_->m);
  s_->user = std::move(email);
}

// The start route and authorize() both build the address here, which is what lets authorize()
// compare whole strings.
std::string FakeDiscord::authorize_url(const Start& s) {
  return "https://discord.com/oauth2/authorize?response_type=code&client_id=ulvo&scope=identify%20email&redirect_uri=" +
         url_encode(s.redirect_uri) + "&state=" + url_encode(s.state) + "&code_challenge=" + s.challenge +
         "&code_challenge_method=S256";
}

std::optional<std::string> FakeDiscord::authorize(const std::string& url, bool approve) {
  const auto q = url.find('?');
  if (q == std::string::npos) return std::nullopt;
  const std::string_view query = std::string_view(url).substr(q + 1);
  const auto state = param(query, "state");
  std::lock_guard l(s_->m);
  for (auto& st : s_->starts) {
    // Rebuilding the address and comparing all of it means that a changed redirect address,
    // challenge or parameter order finds no start.
    if (!state || st.state != *state || authorize_url(st) != url) continue;
    if (!approve) return st.redirect_uri + "?error=access_denied&state=" + url_encode(st.state);
    // Discord's codes are plain letters and digits; the loopback hands them on undecoded.
    st.code = "c0de" + st.state.substr(3, st.state.find('~') - 3) + "Xy";
    // State "st-12~x" gives the code "c0de12Xy". Approving the same start again writes the same
    // code.
    return st.redirect_uri + "?code=" + url_encode(st.code) + "&state=" + url_encode(st.state);
  }
  return std::nullopt;
}

}  // namespace ulvo::fake
