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

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ULVO_POW_SHA_NI 1
#else
#define ULVO_POW_SHA_NI 0
#endif

namespace ulvo {
namespace {

constexpr std::uint64_t kNoNonce = std::numeric_limits<std::uint64_t>::max();

// The running-checks count: the one piece of process-wide state, with the lock that keeps its
// changes and their events in one order.
std::mutex g_checking_lock;
std::uint64_t g_checking = 0;

unsigned leading_zero_bits(const std::uint32_t* h) {
  unsigned bits = 0;
  for (int i = 0; i < 8; ++i) {
    if (h[i] != 0) return bits + static_cast<unsigned>(std::countl_zero(h[i]));
    bits += 32;
  }
  return bits;
}

// The check of every try: difficulties up to 32 need only the first state word.
bool meets(std::uint32_t h0, const std::uint32_t* h, std::uint32_t difficulty) {
  if (difficulty <= 32) return static_cast<std::uint32_t>(std::countl_zero(h0)) >= difficulty;
  return leading_zero_bits(h) >= difficulty;
}

void put_nonce(unsigned char* at, std::uint64_t nonce) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &nonce, 8);
  } else {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(nonce >> (8 * i));
  }
}

void keep_smallest(std::atomic<std::uint64_t>& best, std::uint64_t nonce) {
  std::uint64_t cur = best.load();
  while (nonce < cur && !best.compare_exchange_weak(cur, nonce)) {
  }
}

// Portable path: OpenSSL's block function on a copy of the prepared state.
void openssl_digest(const std::array<std::uint32_t, 8>& state, const unsigned char* blocks, unsigned n,
                    std::uint32_t (&out)[8]) {
  SHA256_CTX w{};
  for (int i = 0; i < 8; ++i) w.h[i] = state[i];
  for (unsigned b = 0; b < n; ++b) SHA256_Transform(&w, blocks + 64 * b);
  for (int i = 0; i < 8; ++i) out[i] = w.h[i];
}

#if ULVO_POW_SHA_NI
// The SHA extensions keep the state as two registers, ABEF and CDGH. Converting once per check
// and compressing inline saves the per-call set-up that dominates a one-block message.
#define ULVO_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

alignas(16) constexpr std::uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

struct NiState {
  __m128i abef, cdgh;
};

ULVO_SHA_TARGET NiState ni_load(const std::array<std::uint32_t, 8>& h) {
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data()));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data() + 4));
  dcba = _mm_shuffle_epi32(dcba, 0xB1);  // CDAB
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);  // EFGH
  return {_mm_alignr_epi8(dcba, hgfe, 8), _mm_blend_epi16(hgfe, dcba, 0xF0)};
}

ULVO_SHA_TARGET void ni_store(NiState s, std::uint32_t (&h)[8]) {
  const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// One compression; w holds the block's four message registers, words already in lane order.
ULVO_SHA_TARGET inline __attribute__((always_inline)) NiState ni_compress(NiState in, const __m128i* w) {
  __m128i s0 = in.abef, s1 = in.cdgh;
  __m128i m[4];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    if (i < 4) m[i] = w[i];
    __m128i msg = _mm_add_epi32(m[i % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4 * i)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    if (i >= 3 && i < 15) {
      const __m128i t = _mm_alignr_epi8(m[i % 4], m[(i + 3) % 4], 4);
      m[(i + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(i + 1) % 4], t), m[i % 4]);
    }
    msg = _mm_shuffle_epi32(msg, 0x0E);
    s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
    if (i >= 1 && i < 13) m[(i + 3) % 4] = _mm_sha256msg1_epu32(m[(i + 3) % 4], m[i % 4]);
  }
  return {_mm_add_epi32(s0, in.abef), _mm_add_epi32(s1, in.cdgh)};
}

// Message bytes to big-endian words in lane order.
ULVO_SHA_TARGET inline __m128i ni_words(const unsigned char* bytes) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), swap);
}

ULVO_SHA_TARGET void ni_digest(const std::array<std::uint32_t, 8>& state, const unsigned char* blocks, unsigned n,
                               std::uint32_t (&out)[8]) {
  NiState s = ni_load(state);
  for (unsigned b = 0; b < n; ++b) {
    const __m128i w[4] = {ni_words(blocks + 64 * b), ni_words(blocks + 64 * b + 16), ni_words(blocks + 64 * b + 32),
                          ni_words(blocks + 64 * b + 48)};
    s = ni_compress(s, w);
  }
  ni_store(s, out);
}

bool cpu_has_sha() { return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1"); }
#endif

}  // namespace

// The worker loops, with access to the prepared state.
struct PowAccess {
  static void digest(const PowPrefix& p, const unsigned char* blocks, std::uint32_t (&out)[8]) {
#if ULVO_POW_SHA_NI
    if (p.cpu_sha_) return ni_digest(p.state_, blocks, p.blocks_, out);
#endif
    openssl_digest(p.state_, blocks, p.blocks_, out);
  }

  static std::uint64_t generic(const PowPrefix& p, std::atomic<std::uint64_t>& best, std::atomic<bool>& found,
                               std::uint64_t first, std::uint64_t step, std::uint32_t difficulty) {
    unsigned char buf[128];
    std::memcpy(buf, p.tail_.data(), sizeof buf);
    std::uint32_t h[8];
    std::uint64_t nonce = first;
    for (std::uint64_t tries = 1;; ++tries, nonce += step) {
      put_nonce(buf + p.nonce_at_, nonce);
      openssl_digest(p.state_, buf, p.blocks_, h);
      if (meets(h[0], h, difficulty)) {
        keep_smallest(best, nonce);
        found.store(true);
        return tries;
      }
      if (tries % 1024 == 0 && found.load(std::memory_order_relaxed)) return tries;
    }
  }

#if ULVO_POW_SHA_NI
  ULVO_SHA_TARGET static std::uint64_t sha_ni(const PowPrefix& p, std::atomic<std::uint64_t>& best,
                                              std::atomic<bool>& found, std::uint64_t first, std::uint64_t step,
                                              std::uint32_t difficulty) {
    // The message lives in registers: the nonce's 8 bytes land in at most two of the eight 16-byte
    // pieces, placed there by one byte shuffle each. Writing them to memory instead and loading
    // the pieces back would stall every try on store forwarding.
    alignas(16) __m128i w[8];
    for (int c = 0; c < 8; ++c) w[c] = ni_words(p.tail_.data() + 16 * c);
    const __m128i tmpl[2] = {w[p.nonce_at_ / 16], w[(p.nonce_at_ + 7) / 16]};
    const unsigned piece[2] = {p.nonce_at_ / 16, (p.nonce_at_ + 7) / 16};
    __m128i place[2];
    for (int k = 0; k < 2; ++k) {
      alignas(16) unsigned char mask[16];
      for (unsigned j = 0; j < 16; ++j) {
        // Lane byte j holds message byte (j & ~3) + 3 - (j & 3) of its piece (big-endian words).
        const unsigned at = 16 * piece[k] + (j & ~3u) + 3 - (j & 3u);
        mask[j] = at >= p.nonce_at_ && at < p.nonce_at_ + 8 ? static_cast<unsigned char>(at - p.nonce_at_) : 0x80;
      }
      place[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
    }
    const NiState start = ni_load(p.state_);
    const bool two = p.blocks_ == 2;
    std::uint64_t nonce = first;
    for (std::uint64_t tries = 1;; ++tries, nonce += step) {
      const __m128i n = _mm_cvtsi64_si128(static_cast<long long>(nonce));  // little-endian bytes
      w[piece[0]] = _mm_or_si128(tmpl[0], _mm_shuffle_epi8(n, place[0]));
      w[piece[1]] = _mm_or_si128(tmpl[1], _mm_shuffle_epi8(n, place[1]));
      NiState s = ni_compress(start, w);
      if (two) s = ni_compress(s, w + 4);
      // The digest's first word, a, is the top lane of ABEF.
      const auto a = static_cast<std::uint32_t>(_mm_extract_epi32(s.abef, 3));
      bool hit = difficulty <= 32 && static_cast<std::uint32_t>(std::countl_zero(a)) >= difficulty;
      if (difficulty > 32) {
        std::uint32_t h[8];
        ni_store(s, h);
        hit = meets(a, h, difficulty);
      }
      if (hit) {
        keep_smallest(best, nonce);
        found.store(true);
        return tries;
      }
      if (tries % 1024 == 0 && found.load(std::memory_order_relaxed)) return tries;
    }
  }
#endif
};

void read_record(json::Reader& r, Challenge& out) {
  r.required("challenge", out.challenge);
  r.required("difficulty", out.difficulty);
  r.required("expires", out.expires);
}

PowPrefix::PowPrefix(std::string_view challenge, bool cpu_sha) {
#if ULVO_POW_SHA_NI
  cpu_sha_ = cpu_sha && cpu_has_sha();
#else
  (void)cpu_sha;
#endif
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
  std::uint32_t h[8];
  PowAccess::digest(*this, buf.data(), h);
  return leading_zero_bits(h);
}

std::uint64_t pow_worker(const PowPrefix& prefix, std::atomic<std::uint64_t>& best, std::atomic<bool>& found,
                         std::uint64_t first, std::uint64_t step, std::uint32_t difficulty) {
#if ULVO_POW_SHA_NI
  if (prefix.uses_cpu_sha()) return PowAccess::sha_ni(prefix, best, found, first, step, difficulty);
#endif
  return PowAccess::generic(prefix, best, found, first, step, difficulty);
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
