// Requests that carry a proof of the bot check. The service answers "pow_invalid" when a proof
// came too late or was spent, so the first such answer gets a fresh check and one more send of
// the same request; the second outcome is final.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "pow.hpp"
#include "state.hpp"

namespace ulvo {

// `send(proof)` starts the request with that proof and gives its task; it is called once or
// twice, so it must send the same request each time (the same token included).
template <class Send>
auto send_with_proof(CoreRef c, std::string purpose, Send send)
    -> rt::Task<Result<typename std::invoke_result_t<Send&, json::Value>::value_type::value_type>> {
  for (int sent = 0;; ++sent) {
    auto proof = co_await bot_check(c, purpose);
    if (!proof) co_return fail(std::move(proof.error()));
    auto answer = co_await send(std::move(*proof));
    if (answer) {
      if constexpr (std::is_void_v<typename decltype(answer)::value_type>) {
        co_return Result<void>{};
      } else {
        co_return std::move(*answer);
      }
    }
    if (answer.error().error.code != "pow_invalid" || sent > 0) co_return fail(std::move(answer.error().error));
  }
}

}  // namespace ulvo
