// What the benchmarks share: the median of alternating runs, the machine's SHA-256 rate and a
// process's peak memory.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace ulvo::bench {

// The middle run of an odd number of them (the upper middle of an even number).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Single-thread SHA-256 bytes per second through EVP (SHA-NI where the processor has it), over
// buffers of `buffer` bytes hashed whole for about `run`, as `openssl speed -evp sha256` does.
inline double sha256_rate(std::size_t buffer, std::chrono::milliseconds run) {
  using Clock = std::chrono::steady_clock;
  std::vector<unsigned char> buf(buffer, 0x5a);
  unsigned char out[EVP_MAX_MD_SIZE];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::uint64_t bytes = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < run) {
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, buf.data(), buf.size());
    EVP_DigestFinal_ex(ctx, out, nullptr);
    bytes += buf.size();
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  EVP_MD_CTX_free(ctx);
  return static_cast<double>(bytes) / s;
}

// The process's peak resident memory (VmHWM). Read by the process itself: the rusage of a child
// started by posix_spawn (a vfork) counts the parent's peak too.
inline std::uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace ulvo::bench
