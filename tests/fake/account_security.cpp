// The fake accounts' security side: the Discord sign-in and link, the account's devices, a new
// password and new recovery codes.
#include <openssl/evp.h>

#include "accounts.hpp"
#include "discord.hpp"

namespace ulvo::fake {
namespace {

using nlohmann::json;

// Gives nullopt for a body that is no object, a missing key or a value that is not a string, so
// callers need no checks first.
std::optional<std::string> member(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

// Standard base64 of exactly `n` bytes.
std::optional<std::vector<std::uint8_t>> decode_exact(const std::string& text, std::size_t n) {
  // For n = 16 this demands 18 / 3 * 4 = 24 characters, padding included, which also keeps the
  // length a multiple of four as EVP_DecodeBlock needs.
  if (text.size() != (n + 2) / 3 * 4) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  if (EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) < 0)
    return std::nullopt;
  // EVP_DecodeBlock writes padding as zero bytes: 24 characters fill 18 bytes, and the last two
  // are cut off here.
  out.resize(n);
  return out;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

Answer unauthorized() { return Answer::error(401, "unauthorized", "Sign in again."); }
Answer wrong_password() { return Answer::error(401, "bad_password", "Wrong password."); }

}  // namespace

json Accounts::discord_sign_in(const std::string& email, const json& device) {
  std::lock_guard l(m_);
  Account* a = by_email(email);
  // A first sign-in creates an account without a username, so next_step asks for one; a known
  // account with a username is finished at once.
  if (!a) {
    const std::string id = "u" + std::to_string(next_id_++);
    a = &accounts_[id];
    a->id = id;
    a->setup.email = email;
    a->setup.discord = true;
  }
  Ticket t;
  t.id = "tk" + random_text(8);
  t.account = a->id;
  t.pub = device.value("pub", "");
  t.name = device.value("name", "");
  t.created = static_cast<std::uint64_t>(now_ms() / 1000);
  // next_step changes the ticket's stage, state and device id, so the copy into tickets_ must come
  // after it.
  Answer answer = next_step(t, *a);
  tickets_[t.id] = t;
  return json::parse(answer.body);
}

bool Accounts::discord_link(const std::string& token) {
  std::lock_guard l(m_);
  // A request made up from the token lets bearer apply the same rules as for the HTTP routes.
  Request req;
  req.headers.emplace_back("authorization", "Bearer " + token);
  auto who = bearer(req);
  if (!who) return false;
  by_id(who->second->account)->setup.discord = true;
  return true;
}

bool Accounts::discord_linked(const std::string& email) const {
  std::lock_guard l(m_);
  const Account* a = by_email(email);
  return a && a->setup.discord;
}

void Accounts::install_security_routes(FakeService& svc) {
  svc.route("GET", "/devices", [this](const Request& req, const std::smatch&, FakeService&) {
    std::lock_guard l(m_);
    auto who = bearer(req);
    if (!who) return unauthorized();
    json list = json::array();
    for (const auto& [pub, d] : devices_)
      if (d.account == who->second->account)
        list.push_back({{"id", d.id}, {"name", d.name}, {"last_seen", now_ms()}, {"current", pub == who->first}});
    return Answer::json(list);
  });

  svc.route("DELETE", "/devices/([^/]*)", [this](const Request& req, const std::smatch& m, FakeService&) {
    std::lock_guard l(m_);
    auto who = bearer(req);
    if (!who) return unauthorized();
    const std::string id = url_decode(m[1].str());
    const std::string account = who->second->account;
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      // Another account's device id is skipped and ends in the same 404 as an unknown one.
      if (it->second.account != account || it->second.id != id) continue;
      // Must come before the erase, which destroys the key that it->first refers to.
      auth_.remove_device(it->first);
      devices_.erase(it);
      return Answer::json(json::object());
    }
    return Answer::error(404, "not_found", "No such device.");
  });

  svc.route("POST", "/security/password", [this](const Request& req, const std::smatch&, FakeService&) {
    const json body = req.json();
    const auto old_prehash = member(body, "old_prehash");
    const auto prehash = member(body, "prehash");
    const auto salt_text = member(body, "salt");
    std::optional<std::vector<std::uint8_t>> salt;
    if (salt_text) salt = decode_exact(*salt_text, 16);
    // 44 characters are the base64 length of a 32-byte prehash. A malformed body is refused before
    // the token is looked at.
    if (!old_prehash || !prehash || prehash->size() != 44 || !salt)
      return Answer::error(400, "bad_request", "The request was not understood.");
    std::lock_guard l(m_);
    auto who = bearer(req);
    if (!who) return unauthorized();
    Account& a = *by_id(who->second->account);
    // An account without a password is refused here as well, so this route can replace a password
    // but not set a first one.
    if (a.prehash.empty() || *old_prehash != a.prehash) return wrong_password();
    // Both change together, since /auth/salt hands out the salt from which the prehash is made.
    a.prehash = *prehash;
    a.salt = *salt;
    return Answer::json(json::object());
  });

  svc.route("POST", "/security/recovery", [this](const Request& req, const std::smatch&, FakeService&) {
    const json body = req.json();
    std::lock_guard l(m_);
    auto who = bearer(req);
    if (!who) return unauthorized();
    Account& a = *by_id(who->second->account);
    // A missing prehash is an empty optional and so differs from the stored one; an account
    // without a password needs none.
    if (!a.prehash.empty() && member(body, "prehash") != a.prehash) return wrong_password();
    // Old codes stop working at once; each new one is 5 random bytes, written as 10 hex digits.
    a.setup.recovery_codes.clear();
    for (int i = 0; i < 8; ++i) a.setup.recovery_codes.push_back(random_text(5));
    return Answer::json({{"codes", a.setup.recovery_codes}});
  });
}

}  // namespace ulvo::fake
