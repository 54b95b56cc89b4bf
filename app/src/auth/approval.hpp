// Sign-in approvals, from both sides: the poll of this device's own sign-in while it waits for
// another device to approve it, and the list of other devices' sign-ins that wait for this one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/calls.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "state.hpp"

namespace ulvo {

// The answer of GET /auth/ticket/{ticket}. Any state but "approved", "denied" and "expired"
// means the ticket still waits.
struct TicketState {
  std::string state;
  std::optional<std::string> device_id;
};
void read_record(json::Reader& r, TicketState& out);

// Starts poll_guard_ticket as a detached task and returns at once.
void spawn_ticket_poller(CoreRef c, std::string ticket, std::uint64_t generation);

// Asks how the ticket stands every Timings::ticket_poll_period until Timings::ticket_poll_limit.
// Ends silently once Core.signin_gen differs from `generation`; otherwise it ends with the event
// "auth_step" (approved and signed in) or "guard" (denied, expired, given up, or the sign-in
// could not be finished).
rt::Task<void> poll_guard_ticket(CoreRef c, std::string ticket, std::uint64_t generation);

// The service sends `created` in seconds or, from 100000000001 on, in milliseconds; the page
// always gets seconds.
std::uint64_t created_seconds(std::uint64_t created);

// The approvals that wait for this device, `created` in seconds.
rt::Task<Result<std::vector<PendingItem>>> fetch_pending_items(CoreRef c);

// A compact JSON array of {"id","device","place","created","numbers"} objects.
json::JsonText serialize_pending_items(const std::vector<PendingItem>& items);

}  // namespace ulvo
