#include "auth/signin.hpp"

#include <filesystem>
#include <system_error>

#include "auth/approval.hpp"
#include "base/base64.hpp"
#include "auth/me.hpp"
#include "auth/token.hpp"
#include "auth/totp.hpp"
#include "platform/protect.hpp"
#include "services.hpp"

namespace ulvo {
namespace {

constexpr const char* kUnexpected = "The server sent an unexpected answer.";

json::Record texts(const std::vector<std::string>& list) {
  json::Record a = json::Record::array();
  for (const auto& t : list) a.push_back(t);
  return a;
}

// "A file" here is anything but a folder; a link counts as what it names.
bool authenticator_file_exists() {
  std::error_code ec;
  auto st = std::filesystem::status(totp_path(), ec);
  if (ec) return false;
  return std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

// The account's authenticator URI for a PC that has none. Best effort: a failure leaves the
// sign-in without totp.bin and is not reported.
rt::Task<std::optional<Secret>> fetch_authenticator(CoreRef c, const Secret& token, const Me& me,
                                                    std::optional<Secret> prehash) {
  if (authenticator_file_exists()) co_return std::nullopt;
  std::optional<Secret> text;
  if (prehash) {
    text = base64_encode_secret(prehash->bytes());
  } else if (me.has_password) {
    // Without the password at hand the service would refuse; the user can set it up later.
    co_return std::nullopt;
  }
  auto uri = co_await api_security_totp(c, token, std::move(text));
  if (!uri) co_return std::nullopt;
  co_return Secret::take(uri->uri);
}

rt::Task<void> pause_after(const CoreRef& c, std::string_view step) {
  if (!c->sign_in_pause) co_return;
  auto pause = c->sign_in_pause(step);
  co_await std::move(pause);
}

// A sign-out, a cancel or a newer sign-in step came while this sign-in was finishing.
AppError superseded() { return app_error("signed_out", "Sign in to continue."); }

}  // namespace

json::JsonText serialize_auth_step(const AuthStep& s) {
  json::Record r = json::Record::object();
  std::visit(
      [&r](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, step::Done>) {
          r["step"] = "done";
        } else if constexpr (std::is_same_v<V, step::Email>) {
          r["step"] = "email";
        } else if constexpr (std::is_same_v<V, step::Username>) {
          r["step"] = "username";
        } else if constexpr (std::is_same_v<V, step::Guard>) {
          r["step"] = "guard";
          r["number"] = v.number ? json::Record(*v.number) : json::Record(nullptr);
          r["methods"] = texts(v.methods);
        } else {
          r["step"] = "recovery";
          r["codes"] = texts(v.codes);
        }
      },
      s);
  return r;
}

rt::Task<Result<AuthStep>> apply_auth_resp(CoreRef c, AuthResp resp, std::string email,
                                           std::optional<Secret> prehash) {
  // The answer to a link request says nothing about this PC's sign-in.
  if (resp.linked) co_return step::Done{};
  if (resp.device_id) co_return co_await finish_sign_in(c, std::move(resp.recovery_codes), std::move(prehash));
  if (!resp.ticket) co_return fail("error", kUnexpected);

  // Kept before `pending` is judged, so that the commands answering a step find the ticket
  // even when this client does not know the step.
  {
    auto s = co_await c->session.lock();
    s->pending = PendingSignIn{*resp.ticket, std::move(email), std::move(prehash)};
  }
  if (resp.pending == "username") co_return step::Username{};
  if (resp.pending == "email") co_return step::Email{};
  if (resp.pending == "guard") {
    std::uint64_t generation = c->signin_gen.fetch_add(1) + 1;
    spawn_ticket_poller(c, *resp.ticket, generation);
    co_return step::Guard{resp.number, std::move(resp.methods)};
  }
  co_return fail("error", kUnexpected);
}

rt::Task<Result<AuthStep>> finish_sign_in(CoreRef c, std::optional<std::vector<std::string>> recovery_codes,
                                          std::optional<Secret> prehash) {
  // Taken before anything else: a sign-out (or a cancel, or a newer step) from here on moves the
  // generation, and this sign-in then ends before it writes anything.
  const std::uint64_t generation = c->signin_gen.load();
  // The keyring's first answer can take seconds; it is awaited before the session lock.
  co_await look_up_protection_key(*c->runtime);
  Secret token;
  {
    // Held across the token requests so that access_token callers wait for the fresh token.
    auto s = co_await c->session.lock();
    if (c->signin_gen.load() != generation) co_return fail(superseded());
    s->pending.reset();
    auto fresh = co_await fetch_device_token(c, *s);
    if (!fresh) co_return fail(std::move(fresh.error()));
    token = std::move(*fresh);
  }
  co_await pause_after(c, "token");
  auto me = co_await api_me(c, token);
  if (!me) co_return fail(std::move(me.error().error));
  co_await pause_after(c, "me");
  std::optional<Secret> uri = co_await fetch_authenticator(c, token, *me, std::move(prehash));
  co_await pause_after(c, "authenticator");

  {
    // The generation is checked and everything is written under the session lock, which
    // sign_out holds while it moves the generation and clears the session: either this sign-in
    // is complete before sign_out undoes it all, or it writes nothing.
    auto s = co_await c->session.lock();
    if (c->signin_gen.load() != generation) co_return fail(superseded());
    if (uri) {
      auto save = [&uri] { (void)save_totp(uri->view()); };
      co_await c->runtime->blocking(std::move(save));
    }
    s->me = *me;
    c->signed_in.store(true);
    start_services(c);
  }

  if (recovery_codes && !recovery_codes->empty()) co_return step::Recovery{std::move(*recovery_codes)};
  co_return step::Done{};
}

}  // namespace ulvo
