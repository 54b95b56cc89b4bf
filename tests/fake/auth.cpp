/*
 * Answers the fake service's challenge, token and authenticator-URI requests, using real Ed25519
 * checks through OpenSSL. A client's key must first be registered; the client then fetches a
 * nonce, signs it and trades the signature for a numbered bearer token. Route handlers and the
 * test-facing methods share one State behind a mutex, so tests can change settings or read the
 * issued nonces and tokens while requests run.
 */
#include "auth.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace ulvo::fake {
namespace {

std::string base64(const unsigned char* data, std::size_t n) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text; the resize drops it.
  // For 32 bytes: 4 * (34 / 3) = 44 characters, so a buffer of 45.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Standard padded base64 to bytes (OpenSSL's decoder keeps the padding's zero bytes).
std::optional<std::vector<unsigned char>> unbase64(const std::string& text) {
  // Rejecting empty text here also keeps `text.end() - 2` below within the string.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
  if (len < 0) return std::nullopt;
  // Each '=' stands for one zero byte in the output. A 32-byte key is 44 characters with one '=':
  // 33 bytes decoded, 32 kept.
  const auto pad = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
  out.resize(static_cast<std::size_t>(len) - pad);
  return out;
}

bool ed25519_verify(const std::vector<unsigned char>& pub, const std::vector<unsigned char>& message,
                    const std::vector<unsigned char>& sig) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest stays null because Ed25519 does its own hashing and takes the message in a single
  // call.
  const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::optional<std::string> text_member(const nlohmann::json& body, const char* key) {
  // The order matters: indexing a const JSON object with an absent key is undefined, so `contains`
  // has to come first.
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

}  // namespace

struct FakeAuth::State {
  mutable std::mutex m;
  std::set<std::string> devices;
  std::map<std::string, std::string> open_nonces;  // issued, not yet used -> the key it was issued to
  std::vector<std::string> nonces;
  std::vector<std::string> tokens;
  std::map<std::string, std::string> token_pub;  // token -> the key it was issued to
  std::string token_prefix = "tok-";
  std::uint64_t expires_in = 3600;
  std::chrono::milliseconds challenge_delay{0};
  std::string totp_uri = "otpauth://totp/ULVO:player?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=ULVO";

  bool bearer_ok(const Request& req) const {
    const auto auth = req.header("authorization");
    if (!auth || !auth->starts_with("Bearer ")) return false;
    // Takes the mutex itself, so a caller must not already hold it.
    std::lock_guard l(m);
    return std::find(tokens.begin(), tokens.end(), auth->substr(7)) != tokens.end();
  }
};

FakeAuth::FakeAuth(FakeService& service) : state_(std::make_shared<State>()) {
  // Handlers capture the shared_ptr by value, which keeps the state alive for as long as a handler
  // exists, even past this FakeAuth.
  auto st = state_;
  service.route("POST", "/auth/challenge", [st](const Request& req, const std::smatch&, FakeService&) {
    const auto pub = text_member(req.json(), "pub");
    std::lock_guard l(st->m);
    if (!pub || !st->devices.contains(*pub)) return Answer::error(401, "unknown_device", "This device is not known.");
    unsigned char raw[32];
    RAND_bytes(raw, sizeof raw);
    std::string nonce = base64(raw, sizeof raw);
    st->open_nonces[nonce] = *pub;
    st->nonces.push_back(nonce);
    Answer a = Answer::json({{"nonce", nonce}});
    // The delay travels with the answer instead of being slept here, where the mutex is held.
    a.delay = st->challenge_delay;
    return a;
  });
  service.route("POST", "/auth/token", [st](const Request& req, const std::smatch&, FakeService&) {
    const auto body = req.json();
    const auto nonce = text_member(body, "nonce"), pub = text_member(body, "pub"), sig = text_member(body, "sig");
    if (!nonce || !pub || !sig) return Answer::error(400, "bad_request", "nonce, pub and sig are required.");
    std::lock_guard l(st->m);
    const auto issued = st->open_nonces.find(*nonce);
    // A nonce is bound to the key that asked for it, and the device must still be registered now.
    // A refusal here leaves the nonce open.
    if (issued == st->open_nonces.end() || issued->second != *pub || !st->devices.contains(*pub))
      return Answer::error(401, "bad_challenge", "This challenge is not known.");
    // Erased before the signature is checked, so a failed attempt uses up the nonce too and the
    // client needs a new challenge.
    st->open_nonces.erase(issued);  // one use
    // The signature covers the nonce's decoded bytes, not its base64 text.
    const auto key = unbase64(*pub), message = unbase64(*nonce), signature = unbase64(*sig);
    if (!key || !message || !signature || !ed25519_verify(*key, *message, *signature))
      return Answer::error(401, "bad_signature", "The signature does not match this device.");
    // Numbering follows the count of all tokens issued, so it runs on when the prefix changes:
    // "tok-1", then with prefix "new-", "new-2".
    st->tokens.push_back(st->token_prefix + std::to_string(st->tokens.size() + 1));
    st->token_pub[st->tokens.back()] = *pub;
    return Answer::json({{"access", st->tokens.back()}, {"expires_in", st->expires_in}});
  });
  service.route("POST", "/security/totp", [st](const Request& req, const std::smatch&, FakeService&) {
    // Checked before the lock below, since bearer_ok locks the same non-recursive mutex.
    if (!st->bearer_ok(req)) return Answer::error(401, "signed_out", "Sign in to continue.");
    std::lock_guard l(st->m);
    return Answer::json({{"uri", st->totp_uri}});
  });
}

void FakeAuth::register_device(std::string pub) {
  std::lock_guard l(state_->m);
  state_->devices.insert(std::move(pub));
}

void FakeAuth::remove_device(const std::string& pub) {
  std::lock_guard l(state_->m);
  state_->devices.erase(pub);
}

std::optional<std::string> FakeAuth::token_device(const std::string& token) const {
  std::lock_guard l(state_->m);
  auto it = state_->token_pub.find(token);
  // Removing a device leaves its tokens recorded; this lookup is what stops them resolving, and
  // registering the same key again makes them resolve once more.
  if (it == state_->token_pub.end() || !state_->devices.contains(it->second)) return std::nullopt;
  return it->second;
}

void FakeAuth::set_token_prefix(std::string prefix) {
  std::lock_guard l(state_->m);
  state_->token_prefix = std::move(prefix);
}

void FakeAuth::set_expires_in(std::uint64_t seconds) {
  std::lock_guard l(state_->m);
  state_->expires_in = seconds;
}

void FakeAuth::set_challenge_delay(std::chrono::milliseconds d) {
  std::lock_guard l(state_->m);
  state_->challenge_delay = d;
}

void FakeAuth::set_totp_uri(std::string uri) {
  std::lock_guard l(state_->m);
  state_->totp_uri = std::move(uri);
}

std::vector<std::string> FakeAuth::tokens() const {
  std::lock_guard l(state_->m);
  return state_->tokens;
}

std::vector<std::string> FakeAuth::nonces() const {
  std::lock_guard l(state_->m);
  return state_->nonces;
}

}  // namespace ulvo::fake
