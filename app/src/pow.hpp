// The proof-of-work bot check: ask POST /pow for a challenge, find a nonce whose SHA-256 digest
// (challenge bytes, then the nonce as 8 bytes least significant first) starts with `difficulty`
// zero bits, and hand back the proof {"challenge", "nonce": decimal text} for the request field
// "pow".
//
// Callers: a request that carries a proof is sent at most twice. When it fails with the code
// "pow_invalid" for the first time, run bot_check again with the same purpose and send once more
// with the new proof; the second outcome is final.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "state.hpp"

namespace ulvo {

// Above this the check is refused ("pow_too_hard") before any work starts.
inline constexpr std::uint32_t kMaxPowDifficulty = 30;

struct Challenge {
  std::string challenge;
  std::uint32_t difficulty = 0;
  std::uint64_t expires = 0;
};
void read_record(json::Reader& r, Challenge& out);

// The challenge already hashed: every try continues from a copy of this state, so only the
// nonce and the padding are hashed per try (one compression while the challenge's last partial
// block leaves room for them).
class PowPrefix {
 public:
  // Uses the processor's SHA instructions where it has them, unless told not to.
  explicit PowPrefix(std::string_view challenge, bool cpu_sha = true);
  // Leading zero bits of the digest of challenge + nonce (256 when it is all zero).
  unsigned zero_bits(std::uint64_t nonce) const;
  bool uses_cpu_sha() const { return cpu_sha_; }

 private:
  friend struct PowAccess;
  bool cpu_sha_ = false;
  std::array<std::uint32_t, 8> state_{};
  std::array<unsigned char, 128> tail_{};  // the last block(s) with padding; nonce at nonce_at_
  unsigned nonce_at_ = 0;
  unsigned blocks_ = 1;
};

// One worker: tries first, first + step, ... until its own hit (stored in `best` when smaller) or,
// checked every 1024 tries, another worker's hit. Returns the number of tries made.
std::uint64_t pow_worker(const PowPrefix& prefix, std::atomic<std::uint64_t>& best, std::atomic<bool>& found,
                         std::uint64_t first, std::uint64_t step, std::uint32_t difficulty);

// Blocking search on `processors` threads (2 when 0): the smallest hit among the workers that
// hit, or none (also when a thread could not be started).
std::optional<std::uint64_t> pow_solve(std::string_view challenge, std::uint32_t difficulty, unsigned processors);

// The page's "checking" event: true when the first running check starts, false when the last one
// ends. The process-wide count and the event change under one lock, so the page never sees the
// two out of order.
void set_checking(const Core& c, bool on);
std::uint64_t running_checks();

// Runs the check for a purpose ("salt", "login", "register", "verify", "discord", "friend",
// "report", "redeem") and returns the proof.
rt::Task<Result<json::Value>> bot_check(CoreRef c, std::string purpose);

}  // namespace ulvo
