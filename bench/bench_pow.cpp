// The bot-check solver's tries per second beside the physical limit measured in the same run:
// the single-core SHA-256 block rate (EVP over 16 KiB buffers, as `openssl speed -evp sha256
// -bytes 16384` measures it, divided by 64). A try whose message fits one block costs one block.
//   pow_block_ratio = single-thread tries/s / block rate        (goal >= 0.8)
//   pow_scaling     = all-processor tries/s / (T x single rate)  (goal >= 0.85)
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pow.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::milliseconds(1500);

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double sha256_block_rate() {
  std::vector<unsigned char> buf(16384, 0x5a);
  unsigned char out[32];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::uint64_t bytes = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < kRun) {
    for (int i = 0; i < 64; ++i) {
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      EVP_DigestUpdate(ctx, buf.data(), buf.size());
      EVP_DigestFinal_ex(ctx, out, nullptr);
      bytes += buf.size();
    }
  }
  const double s = seconds_since(t0);
  EVP_MD_CTX_free(ctx);
  return static_cast<double>(bytes) / s / 64.0;
}

long rss_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4;
}

// Tries per second of `threads` workers that never hit (256 zero bits), stopped after kRun.
double tries_per_second(const ulvo::PowPrefix& prefix, unsigned threads) {
  std::atomic<std::uint64_t> best{~0ull};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> workers;
  const auto t0 = Clock::now();
  for (unsigned i = 0; i < threads; ++i)
    workers.emplace_back([&, i] { total += ulvo::pow_worker(prefix, best, stop, i, threads, 256); });
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& w : workers) w.join();
  return static_cast<double>(total.load()) / seconds_since(t0);
}

}  // namespace

int main() {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const std::string challenge = "c8b1f0e2a9d34b7c-1700000000-login-0123456";  // fits one block with the nonce
  const ulvo::PowPrefix prefix(challenge);

  const double blocks = sha256_block_rate();
  const long rss0 = rss_kb();
  const double single = tries_per_second(prefix, 1);
  const double all = tries_per_second(prefix, threads);
  const long rss1 = rss_kb();

  std::printf("sha256_block_rate: %.0f blocks/s (single core, EVP 16 KiB)\n", blocks);
  std::printf("pow_single_thread: %.0f tries/s\n", single);
  std::printf("pow_all_threads: %.0f tries/s on %u threads\n", all, threads);
  std::printf("pow_rss_change: %ld KiB\n", rss1 - rss0);
  std::printf("pow_block_ratio: %.3f\n", single / blocks);
  std::printf("pow_scaling: %.3f\n", all / (threads * single));
  return 0;
}
