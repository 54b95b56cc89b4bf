/*
 * Plays the account server for tests, with registration, password login, second step, device
 * approval and security settings kept in memory. A login or registration becomes a ticket that
 * passes an email, guard or username stage where needed and ends in finish, which ties the
 * device's public key to the account and registers it with auth_. Later requests are mapped back
 * by bearer from token to device to account. HTTP handlers and the test-facing methods share the
 * account, ticket and device tables under m_; by_email, by_id, bearer, next_step and finish take
 * no lock, so their callers must hold it.
 */
#include "accounts.hpp"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace ulvo::fake {
namespace {

using nlohmann::json;

constexpr const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::vector<std::uint8_t>& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // Missing bytes of the last group count as zero and their digits become =: the single byte
    // 0x4D gives n = 0x4D0000 and the text TQ==.
    std::uint32_t n = std::uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) n |= std::uint32_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= in[i + 2];
    out += kB64[n >> 18 & 63];
    out += kB64[n >> 12 & 63];
    out += i + 1 < in.size() ? kB64[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kB64[n & 63] : '=';
  }
  return out;
}

// Strict: padding required, unused bits zero.
std::optional<std::vector<std::uint8_t>> unbase64(const std::string& in) {
  // An empty string passes and decodes to an empty vector, so callers that need a length must
  // check it.
  if (in.size() % 4) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::uint32_t n = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char ch = in[i + k];
      std::uint32_t v = 0;
      // Padding is accepted in the last two places of the last group, and a digit after it is
      // refused. strchr also finds the terminating zero, which is why ch itself is tested below.
      if (ch == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
      } else if (const char* p = std::strchr(kB64, ch); p && ch && !pad) {
        v = static_cast<std::uint32_t>(p - kB64);
      } else {
        return std::nullopt;
      }
      n = n << 6 | v;
    }
    // One pad leaves 16 data bits and two leave 8, so the bits below must be zero: TQ== gives
    // 0x4D0000 and passes, TR== gives 0x4D1000 and is refused. A byte string thus has one accepted
    // spelling, and comparing prehashes as text works.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

// Writes no padding; the 20-byte secrets used here are 160 bits and come out as exactly 32
// characters.
std::string base32(const std::vector<std::uint8_t>& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : in) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      out += a[acc >> (bits - 5) & 31];
      bits -= 5;
    }
  }
  // One to four leftover bits are moved to the top of a last digit: 0xFF gives 11111, then 11100,
  // so 74.
  if (bits) out += a[acc << (5 - bits) & 31];
  return out;
}

std::vector<std::uint8_t> unbase32(const std::string& in) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : in) {
    // A to Z are 0 to 25 and 2 to 7 are 26 to 31. Anything else, lowercase letters and = included,
    // is skipped rather than refused.
    int v = ch >= 'A' && ch <= 'Z' ? ch - 'A' : ch >= '2' && ch <= '7' ? ch - '2' + 26 : -1;
    if (v < 0) continue;
    acc = acc << 5 | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("random");
  return out;
}

// Argon2id with 3 passes, 65536 KiB of memory, one lane and 32 bytes of output. Logins compare the
// base64 text, so a client must use the same parameters to get into an account made by add.
std::string prehash_of(const std::string& password, const std::vector<std::uint8_t>& salt) {
  std::vector<std::uint8_t> out(32);
  if (argon2id_hash_raw(3, 65536, 1, password.data(), password.size(), salt.data(), salt.size(), out.data(),
                        out.size()) != ARGON2_OK)
    throw std::runtime_error("argon2");
  return base64(out);
}

std::uint64_t now_unix() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Answer bad_request() { return Answer::error(400, "bad_request", "The request was not understood."); }
Answer unauthorized() { return Answer::error(401, "unauthorized", "Sign in again."); }
Answer bad_ticket() { return Answer::error(400, "bad_ticket", "This sign-in expired. Start again."); }
Answer bad_code() { return Answer::error(400, "bad_code", "That code is not right."); }

bool text(const json& body, const char* key) { return body.is_object() && body.contains(key) && body[key].is_string(); }
// Needs text() to have returned true for the same key: a const json may not be indexed by a key it
// lacks.
std::string get(const json& body, const char* key) { return body[key].get<std::string>(); }

bool valid_username(const std::string& u) {
  if (u.size() < 3 || u.size() > 16) return false;
  return std::all_of(u.begin(), u.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

// The `device` member of a sign-in request: {"name", "pub": 32 bytes in base64}.
bool valid_device(const json& body) {
  if (!body.is_object() || !body.contains("device") || !body["device"].is_object()) return false;
  const auto& d = body["device"];
  if (!text(d, "name") || !text(d, "pub")) return false;
  // Decoded just to check the length; the base64 text itself later serves as the key of devices_.
  auto pub = unbase64(get(d, "pub"));
  return pub && pub->size() == 32;
}

const char* state_text(TicketState s) {
  switch (s) {
    case TicketState::Waiting: return "waiting";
    case TicketState::Approved: return "approved";
    case TicketState::Denied: return "denied";
    case TicketState::Expired: return "expired";
  }
  return "waiting";
}

}  // namespace

std::string totp_code(const std::string& base32_secret, std::uint64_t unix_seconds) {
  auto key = unbase32(base32_secret);
  // The counter is the number of whole 30-second steps, so 1000 s gives 33 and the code stays the
  // same from 990 to 1019.
  std::uint64_t counter = unix_seconds / 30;
  unsigned char msg[8];
  // Writes the counter big-endian, as HOTP requires, whatever the machine's byte order.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<unsigned char>(counter);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  // A SHA-1 MAC has 20 bytes and the offset is 0 to 15, so the four bytes read end at index 18 at
  // most. Masking the top bit leaves a 31-bit number.
  int off = mac[len - 1] & 0x0F;
  std::uint32_t bin = (std::uint32_t(mac[off] & 0x7F) << 24) | (std::uint32_t(mac[off + 1]) << 16) |
                      (std::uint32_t(mac[off + 2]) << 8) | mac[off + 3];
  std::string code = std::to_string(bin % 1'000'000);
  // Restores leading zeros: 4321 becomes 004321.
  return std::string(6 - code.size(), '0') + code;
}

// The FakeAuth's routes go in first, so that the authenticator route below takes the place of its
// one-account answer.
Accounts::Accounts(FakeService& svc) : auth_(svc) {
  install_routes(svc);
  install_security_routes(svc);
  install_picture_routes(svc);
}

std::string Accounts::random_text(std::size_t bytes) {
  std::string out;
  // Two digits per byte, so 8 bytes give 16 characters.
  for (auto b : random_bytes(bytes)) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  return out;
}

std::string Accounts::add(AccountSpec setup) {
  Account a;
  // The salt and the slow Argon2 hash are made before the lock, so other requests are not held up.
  // An empty password leaves prehash empty, which marks an account that has none.
  a.salt = random_bytes(16);
  if (!setup.password.empty()) a.prehash = prehash_of(setup.password, a.salt);
  if (setup.authenticator) a.totp_secret = base32(random_bytes(20));
  std::lock_guard l(m_);
  a.id = "u" + std::to_string(next_id_++);
  a.setup = std::move(setup);
  std::string id = a.id;
  accounts_[id] = std::move(a);
  return id;
}

// Compares addresses exactly, case included. The pointer refers to the entry in accounts_, so it
// is for use while m_ is held.
Accounts::Account* Accounts::by_email(const std::string& email) {
  for (auto& [id, a] : accounts_)
    if (a.setup.email == email) return &a;
  return nullptr;
}
const Accounts::Account* Accounts::by_email(const std::string& email) const {
  return const_cast<Accounts*>(this)->by_email(email);
}
Accounts::Account* Accounts::by_id(const std::string& id) {
  auto it = accounts_.find(id);
  return it == accounts_.end() ? nullptr : &it->second;
}

std::optional<std::string> Accounts::account_of(const Request& req) {
  std::lock_guard l(m_);
  auto who = bearer(req);
  if (!who) return std::nullopt;
  return who->second->account;
}

std::optional<AccountSpec> Accounts::account(const std::string& id) const {
  std::lock_guard l(m_);
  auto it = accounts_.find(id);
  if (it == accounts_.end()) return std::nullopt;
  return it->second.setup;
}

std::optional<std::string> Accounts::find_username(const std::string& username) const {
  auto folded = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  std::lock_guard l(m_);
  for (const auto& [id, a] : accounts_)
    if (!a.setup.username.empty() && folded(a.setup.username) == folded(username)) return id;
  return std::nullopt;
}

void Accounts::set_by_username(const std::string& id, bool on) {
  std::lock_guard l(m_);
  if (Account* a = by_id(id)) a->setup.by_username = on;
}

void Accounts::remove_password(const std::string& email) {
  std::lock_guard l(m_);
  // An empty prehash closes password login and lifts the password question in front of the
  // authenticator and recovery routes; devices already signed in stay.
  if (Account* a = by_email(email)) a->prehash.clear();
}

std::optional<std::string> Accounts::email_code(const std::string& email) const {
  std::lock_guard l(m_);
  auto it = last_email_code_.find(email);
  if (it == last_email_code_.end()) return std::nullopt;
  return it->second;
}

std::string Accounts::authenticator_secret(const std::string& email) const {
  std::lock_guard l(m_);
  const Account* a = by_email(email);
  return a ? a->totp_secret : std::string();
}

std::string Accounts::authenticator_code(const std::string& email) const {
  return totp_code(authenticator_secret(email), now_unix());
}

std::vector<std::string> Accounts::recovery_codes(const std::string& email) const {
  std::lock_guard l(m_);
  const Account* a = by_email(email);
  return a ? a->setup.recovery_codes : std::vector<std::string>{};
}

std::optional<std::string> Accounts::last_ticket(const std::string& email) const {
  std::lock_guard l(m_);
  auto it = last_ticket_.find(email);
  if (it == last_ticket_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> Accounts::ticket_number(const std::string& ticket) const {
  std::lock_guard l(m_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  return it->second.number;
}

void Accounts::set_ticket_state(const std::string& ticket, TicketState state) {
  std::lock_guard l(m_);
  // Moves the state but not the stage. A guard ticket that is no longer waiting is refused by
  // /auth/verify and drops out of /guard/pending.
  if (auto it = tickets_.find(ticket); it != tickets_.end()) it->second.state = state;
}

void Accounts::approve(const std::string& ticket) {
  std::lock_guard l(m_);
  // Goes straight to finish, past the number check and the username stage. The answer is dropped,
  // since the waiting device can learn the result by asking for its ticket.
  if (auto it = tickets_.find(ticket); it != tickets_.end()) (void)finish(it->second, *by_id(it->second.account));
}

std::vector<std::string> Accounts::device_keys(const std::string& email) const {
  std::lock_guard l(m_);
  std::vector<std::string> out;
  const Account* a = by_email(email);
  if (!a) return out;
  for (const auto& [pub, d] : devices_)
    if (d.account == a->id) out.push_back(pub);
  return out;
}

void Accounts::set_created_in_milliseconds(bool on) {
  std::lock_guard l(m_);
  created_ms_ = on;
}

// Read at registration and copied into the new account, so existing accounts keep their step.
void Accounts::set_sign_up_second_step(SecondStep step) {
  std::lock_guard l(m_);
  sign_up_step_ = step;
}

// The sink runs while m_ is held, so it must not wait for another thread that needs this object.
void Accounts::on_mail(std::function<void(const std::string&, const std::string&)> sink) {
  std::lock_guard l(m_);
  mail_ = std::move(sink);
}

// Every failure gives nullopt: no header, another scheme, a token auth_ does not know, or a device
// no longer in devices_. The returned pointer refers into devices_ and dies with the entry.
std::optional<std::pair<std::string, Accounts::Device*>> Accounts::bearer(const Request& req) {
  auto h = req.header("authorization");
  if (!h || !h->starts_with("Bearer ")) return std::nullopt;
  auto pub = auth_.token_device(h->substr(7));
  if (!pub) return std::nullopt;
  auto d = devices_.find(*pub);
  if (d == devices_.end()) return std::nullopt;
  return std::make_pair(d->first, &d->second);
}

// Moves a ticket on after the step it was at has passed.
Answer Accounts::next_step(Ticket& t, Account& a) {
  if (a.setup.username.empty()) {
    // The state stays Waiting, and /auth/username completes the ticket.
    t.stage = Stage::Username;
    return Answer::json({{"ticket", t.id}, {"pending", "username"}});
  }
  return finish(t, a);
}

Answer Accounts::finish(Ticket& t, Account& a) {
  // Signing in again with the same public key reuses the entry: the device keeps its id but now
  // belongs to this account.
  Device& d = devices_[t.pub];
  d.account = a.id;
  d.name = t.name;
  if (d.id.empty()) d.id = "d" + std::to_string(next_id_++);
  auth_.register_device(t.pub);
  t.stage = Stage::Done;
  t.state = TicketState::Approved;
  t.device_id = d.id;
  json out = {{"device_id", d.id}};
  if (a.fresh) {
    // Recovery codes of a new account are handed over once, with its first finished sign-in.
    a.fresh = false;
    out["recovery_codes"] = a.setup.recovery_codes;
  }
  return Answer::json(out);
}

void Accounts::install_routes(FakeService& svc) {
  // Starts a sign-in of account `a` from the device in `body` and answers its first step.
  auto start = [this](Account& a, const json& body) {
    // Needs m_ held and a body that passed valid_device, as the device members are read unchecked.
    Ticket t;
    t.id = "tk" + random_text(8);
    t.account = a.id;
    t.pub = get(body["device"], "pub");
    t.name = get(body["device"], "name");
    t.created = now_unix();
    last_ticket_[a.setup.email] = t.id;
    Answer answer;
    // A freshly registered account confirms its address first, whatever second step it is set to.
    if (a.fresh || a.setup.second_step == SecondStep::Email) {
      t.stage = Stage::Email;
      // The two random bytes give 100000 to 100000 + 765000 + 255 = 865255, so the code has six
      // digits without padding.
      t.email_code = std::to_string(100000 + random_bytes(1)[0] * 3000 + random_bytes(1)[0]);
      last_email_code_[a.setup.email] = t.email_code;
      if (mail_) mail_(a.setup.email, t.email_code);
      answer = Answer::json({{"ticket", t.id}, {"pending", "email"}});
    } else if (a.setup.second_step == SecondStep::Guard) {
      t.stage = Stage::Guard;
      // The number lies in 10 to 89: a byte of 200 gives 10 + 40 = 50 and the choices 43, 50 and
      // 55. The offsets keep all three positive and distinct.
      t.number = 10 + random_bytes(1)[0] % 80;
      t.numbers = {t.number - 7, t.number, t.number + 5};
      t.approval_id = "ap" + random_text(6);
      json methods = json::array();
      if (!a.totp_secret.empty()) methods.push_back("code");
      if (!a.setup.recovery_codes.empty()) methods.push_back("recovery");
      answer = Answer::json({{"ticket", t.id}, {"pending", "guard"}, {"number", t.number}, {"methods", methods}});
    } else {
      answer = next_step(t, a);
    }
    // Stored after the branches, so that a sign-in finished at once is kept as Done. The id is
    // copied because the ticket is moved.
    std::string id = t.id;
    tickets_[id] = std::move(t);
    return answer;
  };

  svc.route("POST", "/auth/salt", [this](const Request& req, const std::smatch&, FakeService& s) {
    auto body = req.json();
    if (!text(body, "email")) return bad_request();
    // text() has already shown the body to be an object, which contains and the index rely on.
    if (!body.contains("pow") || !s.check_pow(body["pow"], "salt")) return FakeService::pow_invalid();
    std::lock_guard l(m_);
    const Account* a = by_email(get(body, "email"));
    // An unknown address gets a salt too, always the same one, so that it shows nothing.
    std::vector<std::uint8_t> salt(16, 0x5A);
    if (a) salt = a->salt;
    return Answer::json({{"salt", base64(salt)}});
  });

  svc.route("POST", "/auth/register", [this, start](const Request& req, const std::smatch&, FakeService& s) {
    auto body = req.json();
    if (!text(body, "email") || !text(body, "username") || !text(body, "prehash") || !text(body, "salt") ||
        !valid_device(body))
      return bad_request();
    if (!body.contains("pow") || !s.check_pow(body["pow"], "register")) return FakeService::pow_invalid();
    auto salt = unbase64(get(body, "salt"));
    auto prehash = unbase64(get(body, "prehash"));
    // The decoded prehash serves this length check; the text as sent is what gets stored for
    // login.
    if (!salt || salt->size() != 16 || !prehash || prehash->size() != 32) return bad_request();
    if (!valid_username(get(body, "username")))
      return Answer::error(400, "bad_username", "Username: 3 to 16 letters, numbers or underscores.");
    std::lock_guard l(m_);
    if (by_email(get(body, "email")))
      return Answer::error(409, "email_taken", "An account with that e-mail address exists already.");
    Account a;
    a.id = "u" + std::to_string(next_id_++);
    a.setup.email = get(body, "email");
    a.setup.username = get(body, "username");
    a.setup.second_step = sign_up_step_;
    for (int i = 0; i < 8; ++i) a.setup.recovery_codes.push_back(random_text(5));
    a.salt = *salt;
    a.prehash = get(body, "prehash");
    a.fresh = true;
    const std::string id = a.id;
    Account& stored = accounts_[id];
    stored = std::move(a);
    return start(stored, body);
  });

  svc.route("POST", "/auth/login", [this, start](const Request& req, const std::smatch&, FakeService& s) {
    auto body = req.json();
    if (!text(body, "email") || !text(body, "prehash") || !valid_device(body)) return bad_request();
    if (!body.contains("pow") || !s.check_pow(body["pow"], "login")) return FakeService::pow_invalid();
    std::lock_guard l(m_);
    Account* a = by_email(get(body, "email"));
    // Unknown address, account without a password and wrong prehash share one answer, so a client
    // cannot tell them apart by it.
    if (!a || a->prehash.empty() || a->prehash != get(body, "prehash"))
      return Answer::error(401, "bad_login", "Wrong e-mail or password.");
    return start(*a, body);
  });

  svc.route("POST", "/auth/verify", [this](const Request& req, const std::smatch&, FakeService& s) {
    auto body = req.json();
    if (!text(body, "code") || !text(body, "method") || !text(body, "ticket")) return bad_request();
    if (!body.contains("pow") || !s.check_pow(body["pow"], "verify")) return FakeService::pow_invalid();
    std::lock_guard l(m_);
    auto it = tickets_.find(get(body, "ticket"));
    if (it == tickets_.end() || it->second.state != TicketState::Waiting ||
        (it->second.stage != Stage::Email && it->second.stage != Stage::Guard))
      return bad_ticket();
    Ticket& t = it->second;
    Account& a = *by_id(t.account);
    const std::string method = get(body, "method");
    const std::string code = get(body, "code");
    bool ok = false;
    // The ticket's stage decides which methods count: an email ticket takes the mailed code, a
    // guard ticket an authenticator or recovery code.
    if (t.stage == Stage::Email) {
      ok = method == "email" && code == t.email_code;
    } else if (method == "code" && !a.totp_secret.empty()) {
      // One step either side, as authenticators drift.
      const std::uint64_t now = now_unix();
      // At 1000 s the steps tried are 32, 33 and 34, from 970, 1000 and 1030.
      for (std::uint64_t at : {now - 30, now, now + 30}) ok = ok || code == totp_code(a.totp_secret, at);
    } else if (method == "recovery") {
      auto& codes = a.setup.recovery_codes;
      if (auto c = std::find(codes.begin(), codes.end(), code); c != codes.end()) {
        codes.erase(c);  // each good once
        ok = true;
      }
    }
    // The ticket is left as it was, so another code can be tried.
    if (!ok) return bad_code();
    return next_step(t, a);
  });

  svc.route("POST", "/auth/username", [this](const Request& req, const std::smatch&, FakeService&) {
    auto body = req.json();
    if (!text(body, "ticket") || !text(body, "username")) return bad_request();
    std::lock_guard l(m_);
    auto it = tickets_.find(get(body, "ticket"));
    if (it == tickets_.end() || it->second.stage != Stage::Username) return bad_ticket();
    const std::string name = get(body, "username");
    if (!valid_username(name))
      return Answer::error(400, "bad_username", "Username: 3 to 16 letters, numbers or underscores.");
    for (const auto& [id, other] : accounts_)
      if (other.setup.username == name) return Answer::error(409, "username_taken", "That username is taken.");
    Account& a = *by_id(it->second.account);
    a.setup.username = name;
    return finish(it->second, a);
  });

  // Asks for no bearer, because a device polling its own sign-in has no session yet; device_id
  // appears once finish has set it.
  svc.route("GET", "/auth/ticket/([^/]*)", [this](const Request&, const std::smatch& m, FakeService&) {
    std::lock_guard l(m_);
    auto it = tickets_.find(m[1].str());
    if (it == tickets_.end()) return Answer::error(404, "not_found", "No such sign-in.");
    json out = {{"state", state_text(it->second.state)}};
    if (it->second.device_id) out["device_id"] = *it->second.device_id;
    return Answer::json(out);
  });

  svc.route("GET", "/me", [this](const Request& req, const std::smatch&, FakeService&) {
    std::lock_guard l(m_);
    auto who = bearer(req);
    if (!who) return unauthorized();
    const Account& a = *by_id(who->second->account);
    json out = {{"id", a.id},
                {"username", a.setup.username},
                {"email", a.setup.email},
                {"role", a.setup.role},
                {"discord", a.setup.discord},
                {"has_password", !a.prehash.empty()},
                {"device_id", who->second->id}};
    if (a.setup.by_username) out["by_username"] = *a.setup.by_username;
    if (a.setup.avatar) out["avatar"] = *a.setup.avatar;
    return Answer::json(out);
  });

  svc.route("POST", "/auth/logout", [this](const Request& req, const std::smatch&, FakeService&) {
    std::lock_guard l(m_);
    auto who = bearer(req);
    if (!who) return unauthorized();
    const std::string pub = who->first;
    // After the erase who->second points to nothing, so the rest works with the copied key.
    devices_.erase(pub);
    auth_.remove_device(pub);
    return Answer::json(json::object());
  });

  svc.route("POST", "/security/totp", [this](const Request& req, const std::smatch&, FakeService&) {
    auto body = req.json();
    std::lock_guard l(m_);
    auto who = bearer(req);
    if (!who) return unauthorized();
    Account& a = *by_id(who->second->account);
    if (!a.prehash.empty() && (!text(body, "prehash") || get(body, "prehash") != a.prehash))
      return Answer::error(401, "bad_password", "Wrong password.");
    // A second call returns the existing secret, so an authenticator set up earlier goes on
    // working.
    if (a.totp_secret.empty()) a.totp_secret = base32(random_bytes(20));
    return Answer::json({{"uri", "otpauth://totp/ULVO:" + a.setup.email + "?secret=" + a.totp_secret + "&issuer=ULVO"}});
  });

  svc.route("GET", "/guard/pending", [this](const Request& req, const std::smatch&, FakeService&) {
    std::lock_guard l(m_);
    auto who = bearer(req);
    if (!who) return unauthorized();
    // Leaves out tickets with the asking device's own key, so a device is not offered its own
    // sign-in to approve. The pointers stay good because tickets_ is not changed before the
    // handler ends.
    std::vector<const Ticket*> waiting;
    for (const auto& [id, t] : tickets_)
      if (t.account == who->second->account && t.stage == Stage::Guard && t.state == TicketState::Waiting &&
          t.pub != who->first)
        waiting.push_back(&t);
    std::sort(waiting.begin(), waiting.end(), [](auto* x, auto* y) { return x->created < y->created; });
    json list = json::array();
    // In milliseconds a created time of 100 becomes 100999, so a reader must round down to get the
    // second back.
    for (const Ticket* t : waiting)
      list.push_back({{"id", t->approval_id},
                      {"device", t->name},
                      {"place", "127.0.0.1"},
                      {"created", created_ms_ ? t->created * 1000 + 999 : t->created},
                      {"numbers", t->numbers}});
    return Answer::json(list);
  });

  svc.route("POST", "/guard/([^/]*)", [this](const Request& req, const std::smatch& m, FakeService&) {
    auto body = req.json();
    if (!body.is_object() || !body.contains("approve") || !body["approve"].is_boolean()) return bad_request();
    std::lock_guard l(m_);
    auto who = bearer(req);
    if (!who) return unauthorized();
    // Approvals go by approval_id, while tickets_ is keyed by ticket id, hence the search. The
    // account must match too, so one account cannot answer for another.
    auto it = std::find_if(tickets_.begin(), tickets_.end(), [&](const auto& e) {
      return e.second.approval_id == m[1].str() && e.second.account == who->second->account &&
             e.second.stage == Stage::Guard && e.second.state == TicketState::Waiting;
    });
    if (it == tickets_.end()) return Answer::error(404, "not_found", "That sign-in is not waiting any more.");
    Ticket& t = it->second;
    if (!body["approve"].get<bool>()) {
      t.state = TicketState::Denied;
      return Answer::json(json::object());
    }
    // A negative, fractional or text number fails like a wrong one and leaves the ticket waiting.
    // finish then registers the waiting device, not the approving one.
    if (!body.contains("number") || !body["number"].is_number_unsigned() ||
        body["number"].get<std::uint64_t>() != t.number)
      return Answer::error(400, "wrong_number", "That number does not match the other device.");
    (void)finish(t, *by_id(t.account));
    return Answer::json(json::object());
  });
}

}  // namespace ulvo::fake
