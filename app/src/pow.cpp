#include "pow.hpp"

// The one-block SHA-256 compression is what makes a try cheap; OpenSSL 3 still ships it (with
// SHA-NI where the processor has it) but marks it deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "api/request.hpp"
#include "events.hpp"

namespace ulvo {
namespace {

constexpr std::uint64_t kNoNonce = std::numeric_limits<std::uint64_t>::max();

unsigned leading_zero_bits(const SHA_LONG (&h)[8]) {
  unsigned bits = 0;
  for (SHA_LONG w : h) {
    if (w != 0) return bits + static_cast<unsigned>(std::countl_zero(static_cast<std::uint32_t>(w)));
    bits += 32;
  }
  return bits;
}

void put_nonce(unsigned char* at, std::uint64_t nonce) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(nonce >> (8 * i));
}

// The running-checks count: the one piece of process-wide state, with the lock that keeps its
// changes and their events in one order.
std::mutex g_checking_lock;
std::uint64_t g_checking = 0;

}  // namespace

void read_record(json::Reader& r, Challenge& out) {
  r.required("challenge", out.challenge);
  r.required("difficulty", out.difficulty);
  r.required("expires", out.expires);
}

PowPrefix::PowPrefix(std::string_view challenge) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  const auto* p = reinterpret_cast<const unsigned char*>(challenge.data());
  const std::size_t full = challenge.size() / 64 * 64;
  for (std::size_t off = 0; off < full; off += 64) SHA256_Transform(&ctx, p + off);
  for (int i = 0; i < 8; ++i) state_[i] = ctx.h[i];

  // The rest of the message: the challenge's last partial block, the nonce, 0x80, zeros and the
  // message length in bits, big-endian, at the very end.
  const std::size_t rest = challenge.size() - full;
  std::memcpy(tail_.data(), p + full, rest);
  nonce_at_ = static_cast<unsigned>(rest);
  blocks_ = rest + 8 + 1 + 8 <= 64 ? 1 : 2;
  tail_[rest + 8] = 0x80;
  const std::uint64_t bit_len = (static_cast<std::uint64_t>(challenge.size()) + 8) * 8;
  const std::size_t end = blocks_ * 64;
  for (int i = 0; i < 8; ++i) tail_[end - 1 - i] = static_cast<unsigned char>(bit_len >> (8 * i));
}

unsigned PowPrefix::zero_bits(std::uint64_t nonce) const {
  auto buf = tail_;
  put_nonce(buf.data() + nonce_at_, nonce);
  SHA256_CTX w{};
  for (int i = 0; i < 8; ++i) w.h[i] = state_[i];
  for (unsigned b = 0; b < blocks_; ++b) SHA256_Transform(&w, buf.data() + 64 * b);
  return leading_zero_bits(w.h);
}

std::uint64_t pow_worker(const PowPrefix& prefix, std::atomic<std::uint64_t>& best, std::atomic<bool>& found,
                         std::uint64_t first, std::uint64_t step, std::uint32_t difficulty) {
  unsigned char buf[128];
  std::memcpy(buf, prefix.tail_.data(), sizeof buf);
  unsigned char* const at = buf + prefix.nonce_at_;
  const bool two = prefix.blocks_ == 2;
  SHA256_CTX w{};
  std::uint64_t nonce = first;
  for (std::uint64_t tries = 1;; ++tries, nonce += step) {
    put_nonce(at, nonce);
    std::memcpy(w.h, prefix.state_.data(), sizeof w.h);
    SHA256_Transform(&w, buf);
    if (two) SHA256_Transform(&w, buf + 64);
    if (leading_zero_bits(w.h) >= difficulty) {
      std::uint64_t cur = best.load();
      while (nonce < cur && !best.compare_exchange_weak(cur, nonce)) {
      }
      found.store(true);
      return tries;
    }
    if (tries % 1024 == 0 && found.load(std::memory_order_relaxed)) return tries;
  }
}

std::optional<std::uint64_t> pow_solve(std::string_view challenge, std::uint32_t difficulty, unsigned processors) {
  const unsigned t = processors ? processors : 2;
  const PowPrefix prefix(challenge);
  std::atomic<std::uint64_t> best{kNoNonce};
  std::atomic<bool> found{false};
  std::vector<std::jthread> workers;
  bool all_started = true;
  try {
    workers.reserve(t);
    for (unsigned i = 0; i < t; ++i)
      workers.emplace_back([&, i] { pow_worker(prefix, best, found, i, t, difficulty); });
  } catch (...) {
    // The system refused a thread: stop the ones running and report no nonce.
    all_started = false;
    found.store(true);
  }
  workers.clear();  // joins
  const auto v = best.load();
  if (!all_started || v == kNoNonce) return std::nullopt;
  return v;
}

void set_checking(const Core& c, bool on) {
  std::lock_guard lock(g_checking_lock);
  if (on) {
    if (g_checking++ == 0) emit_event(c, "checking", json::Value(true));
  } else if (g_checking > 0 && --g_checking == 0) {
    emit_event(c, "checking", json::Value(false));
  }
}

std::uint64_t running_checks() {
  std::lock_guard lock(g_checking_lock);
  return g_checking;
}

rt::Task<Result<json::Value>> bot_check(CoreRef c, std::string purpose) {
  // Named before the co_await: g++ 12 relocates a temporary of a co_await expression bytewise,
  // which breaks the short strings inside it (see Runtime::blocking).
  json::Value body = {{"purpose", std::move(purpose)}};
  ApiRequest req{.method = Method::Post, .path = "/pow", .body = std::move(body)};
  auto challenge = co_await api_call<Challenge>(c, std::move(req));
  if (!challenge) co_return fail(std::move(challenge.error().error));
  if (challenge->difficulty > kMaxPowDifficulty)
    co_return fail("pow_too_hard", "The bot check the server asked for is too heavy, so ULVO stopped. Try again later.");

  set_checking(*c, true);
  std::optional<std::uint64_t> nonce;
  try {
    auto solve = [text = challenge->challenge, d = challenge->difficulty, n = c->machine->processors()] {
      return pow_solve(text, d, n);
    };
    nonce = co_await c->runtime->blocking(std::move(solve));
  } catch (...) {
    nonce.reset();
  }
  set_checking(*c, false);
  if (!nonce) co_return fail("error", "The bot check did not finish.");
  json::Value proof = {{"challenge", std::move(challenge->challenge)}, {"nonce", std::to_string(*nonce)}};
  co_return proof;
}

}  // namespace ulvo
