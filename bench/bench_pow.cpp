// The bot-check solver's tries per second beside the physical limits measured in the same run.
// A try whose message fits one block costs one SHA-256 compression, so the limit of one thread
// is the single-core block rate (EVP over 16 KiB buffers, as `openssl speed -evp sha256 -bytes
// 16384` measures it, divided by 64); the limit of all threads is how far the machine lets
// SHA-256 scale at that moment, which `openssl speed -multi T` shows beside it.
//   pow_block_ratio   = single-thread tries/s / block rate
//   pow_scaling       = all-thread tries/s / (T x single-thread tries/s)
//   pow_scaling_ratio = pow_scaling / (openssl -multi T rate / (T x openssl single rate))
// Each side runs five times, alternating with the others; the medians are compared.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "pow.hpp"

namespace {

using ulvo::bench::median;
using Clock = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::milliseconds(1000);
constexpr int kRounds = 5;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Blocks of 64 bytes per second on one core.
double sha256_block_rate() { return ulvo::bench::sha256_rate(16384, kRun) / 64.0; }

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

// Bytes per second of `openssl speed` on `processes` processes (1: a single one), summed.
double openssl_rate(unsigned processes) {
  std::string cmd = "openssl speed -mr -seconds 1 -bytes 16384 -evp sha256";
  if (processes > 1) cmd += " -multi " + std::to_string(processes);
  cmd += " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof line, p)) {
    // The last "+F:<n>:sha256:<bytes per second>" is the total.
    if (std::strncmp(line, "+F:", 3) == 0)
      if (const char* at = std::strstr(line, ":sha256:")) rate = std::strtod(at + 8, nullptr);
  }
  return pclose(p) == 0 ? rate : 0;
}

}  // namespace

int main() {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const std::string challenge = "c8b1f0e2a9d34b7c-1700000000-login-0123456";  // fits one block with the nonce
  const ulvo::PowPrefix prefix(challenge);

  std::vector<double> blocks, single, all, ossl_single, ossl_multi;
  const long rss0 = rss_kb();
  for (int round = 0; round < kRounds; ++round) {
    blocks.push_back(sha256_block_rate());
    single.push_back(tries_per_second(prefix, 1));
    ossl_single.push_back(openssl_rate(1));
    all.push_back(tries_per_second(prefix, threads));
    ossl_multi.push_back(openssl_rate(threads));
  }
  const long rss1 = rss_kb();
  if (median(ossl_single) <= 0 || median(ossl_multi) <= 0) {
    std::fprintf(stderr, "bench_pow: openssl speed gave no figure\n");
    return 1;
  }
  const double scaling = median(all) / (threads * median(single));
  const double ossl_scaling = median(ossl_multi) / (threads * median(ossl_single));

  std::printf("sha256_block_rate: %.0f blocks/s (single core, EVP 16 KiB, median of %d)\n", median(blocks), kRounds);
  std::printf("pow_single_thread: %.0f tries/s\n", median(single));
  std::printf("pow_all_threads: %.0f tries/s on %u threads\n", median(all), threads);
  std::printf("openssl_scaling: %.3f (openssl speed -multi %u over %u x one process)\n", ossl_scaling, threads, threads);
  std::printf("pow_rss_change: %ld KiB\n", rss1 - rss0);
  std::printf("pow_block_ratio: %.3f\n", median(single) / median(blocks));
  std::printf("pow_scaling: %.3f\n", scaling);
  std::printf("pow_scaling_ratio: %.3f\n", scaling / ossl_scaling);
  return 0;
}
