// Whose work may still reach the caches and the page. Work done for the signed-in account (a
// refresh, a loop's cycle, a command's follow-up) takes the sign-in generation when it begins;
// what it fetched is kept and sent only while that generation is still current and someone is
// signed in, judged under the account gate in the same step as the store and the send.
//
// sign_out moves the generation, under the gate and under the session lock, and in the same
// hold of the session lock takes the token out for its logout alone: work begun before it
// carries an old generation, and work begun after it gets no token of the leaving account (a
// token request waits for that lock). So nothing of an account that left is kept for the next
// one, whatever it was waiting for when the account left.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/error.hpp"
#include "state.hpp"

namespace ulvo {

// The answer of work that an account change overtook.
inline AppError signed_out_error() { return app_error("signed_out", "Sign in to continue."); }

// The generation that work begun now belongs to.
inline std::uint64_t work_generation(const Core& c) { return c.signin_gen.load(); }

// True while `generation` is the signed-in account's. A look without the gate: for work that
// keeps nothing (a presence report).
inline bool is_current_account(const Core& c, std::uint64_t generation) {
  return c.signin_gen.load() == generation && c.signed_in.load();
}

// Runs `keep(signed_in)` under the gate while `generation` is current; whether it ran. For work
// that says something also while nobody is signed in (a friends refresh's failure).
template <class F>
bool keep_in_generation(const Core& c, std::uint64_t generation, F&& keep) {
  std::shared_lock gate(c.account_gate);
  if (c.signin_gen.load() != generation) return false;
  std::forward<F>(keep)(c.signed_in.load());
  return true;
}

// Runs `keep()` under the gate while `generation` is the signed-in account's; whether it ran.
// `keep` stores and sends only: it waits for nothing and takes no session lock.
template <class F>
bool keep_for_account(const Core& c, std::uint64_t generation, F&& keep) {
  std::shared_lock gate(c.account_gate);
  if (!is_current_account(c, generation)) return false;
  std::forward<F>(keep)();
  return true;
}

// Moves the generation under the gate and runs `change` (brief, no waits) in the same step.
template <class F>
void move_generation(Core& c, F&& change) {
  std::unique_lock gate(c.account_gate);
  c.signin_gen.fetch_add(1);
  std::forward<F>(change)();
}

}  // namespace ulvo
