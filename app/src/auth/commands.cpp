#include "auth/commands.hpp"

#include <sodium.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "api/calls.hpp"
#include "api/request.hpp"
#include "auth/approval.hpp"
#include "auth/generation.hpp"
#include "auth/me.hpp"
#include "base/base64.hpp"
#include "auth/password.hpp"
#include "auth/signin.hpp"
#include "auth/text.hpp"
#include "auth/token.hpp"
#include "auth/totp.hpp"
#include "device.hpp"
#include "events.hpp"
#include "games/lists.hpp"
#include "pow.hpp"

namespace ulvo {
namespace {

constexpr const char* kBadUsername = "Username: 3 to 16 letters, numbers or underscores.";
constexpr const char* kNoTicket = "This sign-in expired. Start again.";

json::JsonText answer_step(const AuthStep& s) { return serialize_auth_step(s); }

// The copy of a prehash text that a request body holds is wiped once the request is done.
void wipe_member(json::Value& body, const char* key) {
  if (auto it = body.find(key); it != body.end() && it->is_string()) wipe(it->get_ref<std::string&>());
}

// Requests are built as named values and moved into the call: g++ 12 mangles a braced class
// temporary that a co_await expression passes to a coroutine (a short string in it ends up
// pointing into the old place).

// POST of a sign-in request that carries a proof of work; a "pow_invalid" answer gets one new
// proof and one resend.
rt::Task<Result<AuthResp>> post_with_proof(CoreRef c, std::string purpose, std::string path, json::Value body) {
  Result<AuthResp> out;
  for (int sent = 0; sent < 2; ++sent) {
    auto proof = co_await bot_check(c, purpose);
    if (!proof) {
      out = fail(std::move(proof.error()));
      break;
    }
    body["pow"] = std::move(*proof);
    ApiRequest request{.method = Method::Post, .path = path, .body = body};
    auto resp = co_await api_call_auth(c, std::move(request));
    if (resp) {
      out = std::move(*resp);
      break;
    }
    out = fail(std::move(resp.error().error));
    if (out.error().code != "pow_invalid") break;
  }
  wipe_member(body, "prehash");
  wipe_member(body, "code");  // a second-step or recovery code
  co_return out;
}

rt::Task<Result<Salt>> fetch_salt(CoreRef c, std::string email) {
  for (int sent = 0;; ++sent) {
    auto proof = co_await bot_check(c, "salt");
    if (!proof) co_return fail(std::move(proof.error()));
    auto salt = co_await api_auth_salt(c, email, std::move(*proof));
    if (salt) co_return std::move(*salt);
    if (salt.error().error.code == "pow_invalid" && sent == 0) continue;
    co_return fail(std::move(salt.error().error));
  }
}

// The sign-in request of a new password: the prehash goes out as text, the device with it, and
// the answer decides the next step.
rt::Task<Result<json::JsonText>> send_new_sign_in(CoreRef c, std::string purpose, std::string path,
                                                  json::Value body, std::string email, Secret prehash) {
  auto device = co_await device_identity(c);
  if (!device) co_return fail(std::move(device.error()));
  Secret text = base64_encode_secret(prehash.bytes());
  body["device"] = device_info_json(*device);
  body["email"] = email;
  body["prehash"] = std::string(text.view());
  auto resp = co_await post_with_proof(c, std::move(purpose), std::move(path), std::move(body));
  if (!resp) co_return fail(std::move(resp.error()));
  auto step = co_await apply_auth_resp(c, std::move(*resp), std::move(email), std::move(prehash));
  if (!step) co_return fail(std::move(step.error()));
  co_return answer_step(*step);
}

rt::Task<Result<std::string>> pending_ticket(CoreRef c) {
  auto s = co_await c->session.lock();
  if (!s->pending) co_return fail("no_ticket", kNoTicket);
  co_return s->pending->ticket;
}

const json::Value kSignedOutState = {{"first", {{"step", "signin"}}}, {"signed_in", false}};
const json::Value kSignedInState = {{"signed_in", true}};

}  // namespace

std::string normalize_email(std::string_view email) { return unicode_lower(trim_white_space(email)); }

bool is_valid_username(std::string_view name) {
  if (name.size() < 3 || name.size() > 16) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) return false;
  }
  return true;
}

json::JsonText serialize_me(const Me& me) {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? json::Record(*v) : json::Record(nullptr); };
  json::Record r = json::Record::object();
  r["id"] = me.id;
  r["username"] = me.username;
  r["email"] = text_or_null(me.email);
  r["role"] = me.role;
  r["discord"] = me.discord;
  r["has_password"] = me.has_password;
  r["by_username"] = me.by_username ? json::Record(*me.by_username) : json::Record(nullptr);
  r["device_id"] = text_or_null(me.device_id);
  r["avatar"] = text_or_null(me.avatar);
  return r;
}

rt::Task<Result<Me>> refresh_me(CoreRef c) {
  const std::uint64_t generation = work_generation(*c);
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));
  auto fresh = co_await api_me(c, std::move(*token));
  if (!fresh) co_return fail(std::move(fresh.error().error));
  {
    // The session a sign-out cleared, or the next account's, must not get this record.
    auto s = co_await c->session.lock();
    if (!is_current_account(*c, generation)) co_return fail(signed_out_error());
    s->me = *fresh;
  }
  co_return std::move(*fresh);
}

rt::Task<Result<json::JsonText>> auth_sign_in(CoreRef c, std::string email, Secret pw) {
  email = normalize_email(email);
  auto salt = co_await fetch_salt(c, email);
  if (!salt) co_return fail(std::move(salt.error()));
  auto salt_bytes = base64_decode(salt->salt);
  if (!salt_bytes) co_return fail("error", "The server sent a bad salt.");
  auto prehash = co_await prehash_password(c, std::move(pw), std::move(*salt_bytes));
  if (!prehash) co_return fail(std::move(prehash.error()));
  co_return co_await send_new_sign_in(c, "login", "/auth/login", json::Value::object(), std::move(email),
                                      std::move(*prehash));
}

rt::Task<Result<json::JsonText>> auth_sign_up(CoreRef c, std::string email, std::string username, Secret pw) {
  email = normalize_email(email);
  // Both checks come before any request, so a refused name or password costs no bot check.
  if (!is_valid_username(username)) co_return fail("bad_username", kBadUsername);
  if (auto ok = check_password(pw.view(), email, username); !ok) co_return fail(std::move(ok.error()));

  // The random source is only safe to use once the library is set up; this may be the
  // process's first use of it.
  if (sodium_init() < 0) co_return fail("error", "Password setup failed.");
  std::vector<std::uint8_t> salt(16);
  randombytes_buf(salt.data(), salt.size());
  json::Value body = {{"salt", base64_encode(salt)}, {"username", std::move(username)}};
  auto prehash = co_await prehash_password(c, std::move(pw), std::move(salt));
  if (!prehash) co_return fail(std::move(prehash.error()));
  co_return co_await send_new_sign_in(c, "register", "/auth/register", std::move(body), std::move(email),
                                      std::move(*prehash));
}

rt::Task<Result<json::JsonText>> auth_verify(CoreRef c, std::string method, Secret code) {
  if (method != "code" && method != "recovery" && method != "email") co_return fail("error", "Unknown method.");
  auto ticket = co_await pending_ticket(c);
  if (!ticket) co_return fail(std::move(ticket.error()));

  json::Value body = {
      {"code", std::string(trim_white_space(code.view()))}, {"method", std::move(method)}, {"ticket", std::move(*ticket)}};
  auto resp = co_await post_with_proof(c, "verify", "/auth/verify", std::move(body));
  if (!resp) co_return fail(std::move(resp.error()));

  // Taken only now: a failed request leaves the sign-in waiting for another try. After a cancel
  // in the meantime there is nothing left to take.
  std::string email;
  std::optional<Secret> prehash;
  {
    auto s = co_await c->session.lock();
    if (s->pending) {
      email = std::move(s->pending->email);
      prehash = std::move(s->pending->prehash);
    }
    s->pending.reset();
  }
  c->signin_gen.fetch_add(1);
  auto step = co_await apply_auth_resp(c, std::move(*resp), std::move(email), std::move(prehash));
  if (!step) co_return fail(std::move(step.error()));
  co_return answer_step(*step);
}

rt::Task<Result<json::JsonText>> auth_username(CoreRef c, std::string username) {
  if (!is_valid_username(username)) co_return fail("bad_username", kBadUsername);
  auto ticket = co_await pending_ticket(c);
  if (!ticket) co_return fail(std::move(ticket.error()));

  json::Value body = {{"ticket", std::move(*ticket)}, {"username", std::move(username)}};
  ApiRequest request{.method = Method::Post, .path = "/auth/username", .body = std::move(body)};
  auto resp = co_await api_call_auth(c, std::move(request));
  if (!resp) co_return fail(std::move(resp.error().error));
  {
    auto s = co_await c->session.lock();
    s->pending.reset();
  }
  std::string no_email;
  auto step = co_await apply_auth_resp(c, std::move(*resp), std::move(no_email), std::nullopt);
  if (!step) co_return fail(std::move(step.error()));
  co_return answer_step(*step);
}

rt::Task<Result<json::JsonText>> auth_codes_saved(CoreRef) { co_return answer_step(step::Done{}); }

rt::Task<Result<json::JsonText>> auth_cancel(CoreRef c) {
  c->signin_gen.fetch_add(1);
  c->discord_cancel.raise();
  {
    auto s = co_await c->session.lock();
    s->pending.reset();
  }
  co_return json::JsonText::null();
}

rt::Task<Result<json::JsonText>> session_state(CoreRef c) {
  if (c->signed_in.load()) co_return json::JsonText(kSignedInState);
  if (device_key_exists()) {
    // A restore that fails (no network, key refused) keeps device.bin for the next try.
    if (auto step = co_await finish_sign_in(c, std::nullopt, std::nullopt)) co_return json::JsonText(kSignedInState);
  }
  co_return json::JsonText(kSignedOutState);
}

rt::Task<Result<json::JsonText>> me(CoreRef c) {
  auto fresh = co_await refresh_me(c);
  if (!fresh) co_return fail(std::move(fresh.error()));
  co_return serialize_me(*fresh);
}

rt::Task<Result<json::JsonText>> sign_out(CoreRef c) {
  c->services_stop.raise();
  c->signed_in.store(false);
  std::optional<Secret> token;
  {
    // Under the session lock, which every token request takes: from here on nobody but this
    // logout gets the account's token, and a sign-in that was finishing is either complete (its
    // loops are stopped below) or finds the generation moved and writes nothing.
    auto s = co_await c->session.lock();
    // One step under the account gate: nothing that work for this account fetched is kept or
    // sent after it, and what the caches held of the account goes in the same step. Pictures of
    // games and public profile pictures stay: they belong to nobody.
    move_generation(*c, [&] {
      c->services_stop.raise();
      c->signed_in.store(false);
      c->friends.set(std::nullopt);
      c->games_cache.set(std::nullopt);
      c->picked_avatar.set(nullptr);
    });
    if (auto held = co_await session_token(c, *s)) token = std::move(*held);
    s->clear();
    // Deleted before the lock is let go: a token request waiting for it must find no key file,
    // or it would load the key again and the next start would restore this session.
    std::error_code ec;
    std::filesystem::remove(device_key_path(), ec);
    std::filesystem::remove(totp_path(), ec);
    // Before the next sign-in can begin, which waits for this lock.
    forget_updates(*c);
  }
  if (token) {
    ApiRequest request{
        .method = Method::Post, .path = "/auth/logout", .token = std::move(*token), .body = json::Value::object()};
    (void)co_await api_call_ack(c, std::move(request));
  }
  emit_event(*c, "signed_out", json::JsonText::null());
  co_return json::JsonText::null();
}

rt::Task<Result<json::JsonText>> guard_pending(CoreRef c) {
  auto list = co_await fetch_pending_items(c);
  if (!list) co_return fail(std::move(list.error()));
  co_return serialize_pending_items(*list);
}

rt::Task<Result<json::JsonText>> guard_answer(CoreRef c, std::string id, bool approve,
                                              std::optional<std::uint32_t> number) {
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));
  json::Value body = {{"approve", approve}};
  if (number) body["number"] = *number;
  ApiRequest request{.method = Method::Post,
                     .path = "/guard/" + escape_segment(id),
                     .token = std::move(*token),
                     .body = std::move(body)};
  auto answer = co_await api_call_value(c, std::move(request));
  if (!answer) co_return fail(std::move(answer.error().error));
  // The page asks again for whatever still waits; this only clears the answered one.
  emit_guard_pending(*c, serialize_pending_items({}));
  co_return json::JsonText::null();
}

}  // namespace ulvo
