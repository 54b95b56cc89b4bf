// The chunk downloader over loopback HTTPS against the fake service's chunk store, beside a
// reference measured in the same run from the same store:
//   limit accuracy   two jobs of four download threads under one limit (256 KiB/s, 4 MiB/s,
//                    40 MiB/s): the bytes received in 10 s against the limit's 10 s worth; the
//                    worst error of the three is limit_error_pct
//   throughput       one job of four threads fetching every chunk unlimited, against
//                    curl --parallel --parallel-max 4 fetching the same chunks; download_ratio is
//                    ULVO's time over curl's (best of five each, taken in turns)
//
// bench_download [--chunks N] [--seconds S]   (defaults 64 chunks of 4 MiB, 10 s per limit)
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/http.hpp"
#include "app_core.hpp"
#include "chunks.hpp"
#include "games/downloader.hpp"
#include "games/downloader_http.hpp"
#include "service.hpp"
#include "state.hpp"

extern char** environ;

namespace {

using namespace ulvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = 4u << 20;
constexpr std::size_t kThreadsPerJob = core::kMaxDownloadThreads;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_download: %s\n", what.c_str());
  std::exit(1);
}

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

CoreRef bench_core(const fake::FakeService& svc, Settings settings) {
  auto cfg = fake::test_http_config();
  cfg.connect_timeout = 10s;
  auto c = Core::create(CoreParts{.api = fake::test_api(svc.base(), cfg), .settings = std::move(settings)});
  // A token that outlasts the run: the bench measures chunks, not sign-ins.
  auto s = c->session.try_lock();
  if (!s) die("session");
  (*s)->token = Secret(std::string_view("bench-token"));
  (*s)->token_expiry = Steady::now() + 24h;
  return c;
}

void add_job(Core& c, const std::string& id) {
  DownloadJob job;
  job.state.id = id;
  job.state.stage = "fetching";
  job.sample_at = c.clock->steady_now();
  c.downloads.with([&](auto& d) { d[id] = std::move(job); });
}

std::uint64_t fetched(const Core& c) {
  return c.downloads.with([](const auto& d) {
    std::uint64_t n = 0;
    for (const auto& [id, job] : d) n += job.fetched;
    return n;
  });
}

// Threads that fetch chunks round the list until stopped (or, with `once`, each chunk once).
void run_jobs(const CoreRef& c, const std::vector<core::Chunk>& chunks, int jobs, std::atomic<bool>& stop, bool once,
              std::atomic<int>& failures) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j) {
    auto client = std::make_shared<JobClient>(JobClient{curl_chunk_transport(c->api.client), real_pauses()});
    const std::string id = "job" + std::to_string(j + 1);
    for (std::size_t t = 0; t < kThreadsPerJob; ++t)
      threads.emplace_back([&, client, id] {
        for (;;) {
          const std::size_t k = next.fetch_add(1);
          if (once && k >= chunks.size()) return;
          auto r = fetch_chunk(c, *client, id, chunks[k % chunks.size()], stop);
          if (!r) {
            if (r.error().kind != core::StoreErrorKind::Cancelled) ++failures;
            return;
          }
        }
      });
  }
  for (auto& t : threads) t.join();
}

// Percent off the limit of the bytes received in `seconds`: the worse of the window from the
// jobs' start (a fresh bucket holds nothing) and of one that starts 2 s later (the steady rate).
double limit_error_pct(const fake::FakeService& svc, const std::vector<core::Chunk>& chunks, double limit_kib,
                       double seconds) {
  Settings s;
  s.speed = {true, limit_kib, "KB/s"};
  CoreRef c = bench_core(svc, s);
  add_job(*c, "job1");
  add_job(*c, "job2");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  const auto from_start = Steady::now();
  std::thread runner([&] { run_jobs(c, chunks, 2, stop, false, failures); });
  const auto later = from_start + 2s;
  std::this_thread::sleep_until(later);
  const std::uint64_t at_later = fetched(*c);
  std::this_thread::sleep_until(from_start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds)));
  const std::uint64_t first = fetched(*c);
  const double first_s = seconds_since(from_start);
  std::this_thread::sleep_until(later + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds)));
  const std::uint64_t second = fetched(*c) - at_later;
  const double second_s = seconds_since(later);
  stop = true;
  runner.join();
  if (failures) die("a limited download failed");
  auto off = [&](std::uint64_t got, double took) {
    const double want = limit_kib * 1024 * took;
    return std::abs(static_cast<double>(got) - want) / want * 100;
  };
  const double a = off(first, first_s), b = off(second, second_s);
  std::printf("limit_%.0f_kib_s: %.2f %% off from the start, %.2f %% off from 2 s on (%.0f bytes in %.2f s)\n",
              limit_kib, a, b, static_cast<double>(second), second_s);
  return std::max(a, b);
}

double ulvo_seconds(const fake::FakeService& svc, const std::vector<core::Chunk>& chunks) {
  CoreRef c = bench_core(svc, Settings{});
  add_job(*c, "job1");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  const auto start = Steady::now();
  run_jobs(c, chunks, 1, stop, true, failures);
  const double took = seconds_since(start);
  if (failures) die("a download failed");
  return took;
}

double curl_seconds(const fake::FakeService& svc, const std::vector<core::Chunk>& chunks, const fs::path& work) {
  const fs::path ca = work / "ca.pem", cfg = work / "curl.cfg";
  std::ofstream(ca) << fake::FakeService::ca_pem();
  {
    std::ofstream out(cfg);
    out << "no-progress-meter\nshow-error\nfail\nparallel\nparallel-max = 4\n"
        << "cacert = \"" << ca.string() << "\"\n"
        << "header = \"authorization: Bearer bench-token\"\n";
    for (const auto& ch : chunks)
      out << "url = \"" << svc.base() << "/games/game1/chunks/" << ch.hash << "\"\noutput = \"/dev/null\"\n";
  }
  std::vector<std::string> args = {"curl", "--config", cfg.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Steady::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) die("cannot start curl");
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed");
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 64;
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--chunks") count = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--seconds") seconds = std::strtod(argv[i + 1], nullptr);
    else die("unknown argument " + a);
  }
  const fs::path work = fs::temp_directory_path() / ("bench_download." + std::to_string(::getpid()));
  fs::create_directories(work);

  fake::FakeService svc;
  fake::ChunkStore store(svc);
  std::vector<core::Chunk> chunks;
  for (std::size_t i = 0; i < count; ++i) chunks.push_back(store.put_content(noise(kChunkBytes, static_cast<unsigned>(i))));
  std::printf("data: %zu chunks of %zu MiB over loopback HTTPS\n", count, kChunkBytes >> 20);

  double worst = 0;
  for (double kib : {256.0, 4096.0, 40960.0}) worst = std::max(worst, limit_error_pct(svc, chunks, kib, seconds));

  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 5; ++round) {
    ours = std::min(ours, ulvo_seconds(svc, chunks));
    theirs = std::min(theirs, curl_seconds(svc, chunks, work));
  }
  const double mib = static_cast<double>(count * kChunkBytes) / (1 << 20);
  std::printf("download_s: %.3f (%.0f MiB/s)  curl_parallel4_s: %.3f (%.0f MiB/s)\n", ours, mib / ours, theirs,
              mib / theirs);
  std::printf("limit_error_pct: %.2f\n", worst);
  std::printf("download_ratio: %.3f\n", ours / theirs);
  fs::remove_all(work);
  return 0;
}
