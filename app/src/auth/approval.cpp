#include "auth/approval.hpp"

#include "api/request.hpp"
#include "auth/signin.hpp"
#include "auth/token.hpp"
#include "events.hpp"

namespace ulvo {
namespace {

void emit_guard(const Core& c, std::string state, std::optional<std::string> message = std::nullopt) {
  json::Value payload = {{"state", std::move(state)}};
  if (message) payload["message"] = std::move(*message);
  emit_event(c, "guard", payload);
}

// Takes the waiting sign-in out of the session and finishes it, telling the page how it went.
rt::Task<void> finish_approved(CoreRef c, std::uint64_t generation) {
  std::optional<Secret> prehash;
  {
    auto s = co_await c->session.lock();
    if (s->pending) prehash = std::move(s->pending->prehash);
    s->pending.reset();
  }
  auto step = co_await finish_sign_in(c, std::nullopt, std::move(prehash));
  if (step) {
    emit_event(*c, "auth_step", serialize_auth_step(*step));
  } else if (c->signin_gen.load() == generation) {
    emit_guard(*c, "expired", std::move(step.error().message));
  }
  // Otherwise a sign-out or a cancel ended it while it finished: like the poll, silently.
}

}  // namespace

void read_record(json::Reader& r, TicketState& out) {
  r.required("state", out.state);
  r.optional("device_id", out.device_id);
}

void spawn_ticket_poller(CoreRef c, std::string ticket, std::uint64_t generation) {
  auto& runtime = *c->runtime;
  runtime.spawn(poll_guard_ticket(std::move(c), std::move(ticket), generation));
}

rt::Task<void> poll_guard_ticket(CoreRef c, std::string ticket, std::uint64_t generation) {
  const auto started = c->clock->steady_now();
  const std::string path = "/auth/ticket/" + escape_segment(ticket);
  for (;;) {
    if (c->signin_gen.load() != generation) co_return;
    if (c->clock->steady_now() - started >= c->timings.ticket_poll_limit) {
      // The page still shows its waiting screen; without this it would wait for ever.
      emit_guard(*c, "expired");
      co_return;
    }
    co_await rt::sleep_for(c->timings.ticket_poll_period);
    if (c->signin_gen.load() != generation) co_return;

    // A failed cycle is not reported: the next one asks again until the limit.
    // Named, not a temporary of the co_await (see commands.cpp).
    ApiRequest request{.method = Method::Get, .path = path};
    auto answer = co_await api_call<TicketState>(c, std::move(request));
    if (!answer) continue;
    if (answer->state == "denied" || answer->state == "expired") {
      emit_guard(*c, answer->state);
      co_return;
    }
    if (answer->state == "approved" && answer->device_id) {
      co_await finish_approved(c, generation);
      co_return;
    }
  }
}

std::uint64_t created_seconds(std::uint64_t created) {
  return created >= 100'000'000'001ULL ? created / 1000 : created;
}

rt::Task<Result<std::vector<PendingItem>>> fetch_pending_items(CoreRef c) {
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));
  auto list = co_await api_guard_pending(c, std::move(*token));
  if (!list) co_return fail(std::move(list.error().error));
  for (auto& item : *list)
    if (item.created) item.created = created_seconds(*item.created);
  co_return std::move(*list);
}

json::JsonText serialize_pending_items(const std::vector<PendingItem>& items) {
  json::Record list = json::Record::array();
  for (const auto& item : items) {
    json::Record r = json::Record::object();
    r["id"] = item.id;
    r["device"] = item.device;
    r["place"] = item.place;
    r["created"] = item.created ? json::Record(*item.created) : json::Record(nullptr);
    r["numbers"] = item.numbers;
    list.push_back(std::move(r));
  }
  return list;
}

}  // namespace ulvo
