// The content store against the floors of its work, measured in the same run on the same data:
// a generated game of about 1 GiB in about 2,000 files (real zstd chunks, a signed manifest) is
// installed from a fetcher that reads chunk files, then verified, and a 20,000-file tree is
// quick-checked.
//   install      vs  zstd -dc over the chunks | openssl dgst -sha256 (as many at once as the install
//                    has threads, each over its share of the chunks),  and  cp -r + sync
//   verify       vs  openssl dgst -sha256 over the same files, 8 in parallel, and the hashing
//                    limit: the bytes over (single-thread SHA-256 rate x the verify threads)
//   quick check  vs  find -printf '%s %T@\n'
//   small files  vs  tar -x of the same 200,000 files of about 100 bytes in 200 folders + one sync
// Each side runs kRounds times, alternating with its reference; the medians are compared. The
// install runs in a child process so that its peak resident memory is its own; the memory figure
// is the largest of the 1 GiB installs, an install of a game cut into 16 MiB chunks, and that
// game's resume (an install paused half way through its download, then run again over the
// stored chunks and the rest).
//
// bench_store [--mib N] [--files N] [--small-files N] [--keep] [--quick-only] [--small-only]
// (defaults 1024, 2000 and 200000); the data lives in a temporary folder ($TMPDIR or /tmp) that
// is removed at the end unless --keep is given. --quick-only and --small-only measure the quick
// check or the small-files install alone.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "game.hpp"
#include "measure.hpp"
#include "tools.hpp"
#include "ulvo/core/hash.hpp"
#include "ulvo/core/install.hpp"
#include "ulvo/core/manifest.hpp"
#include "ulvo/core/signature.hpp"
#include "ulvo/core/verify.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ulvo::core;
using Clock = std::chrono::steady_clock;

using namespace ulvo::bench;

// Thrown so that the temporary folder's clean-up runs on the way out; main reports it.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

// ---- the generated game ------------------------------------------------------------------------

// Many tiny files (scripts, localisation, metadata): 50 to 150 bytes each, spread over folders.
std::vector<LaidOut> small_files_layout(std::size_t files, std::size_t folders) {
  std::vector<LaidOut> out;
  Rng rng{99};
  for (std::size_t i = 0; i < files; ++i)
    out.push_back({i == 0 ? "game.exe" : "d" + std::to_string(i % folders) + "/f" + std::to_string(i) + ".txt",
                   50 + rng.next() % 101});
  return out;
}

// Writes the chunk files (named by hash) and returns the manifest of the game.
Generated generate_game(const fs::path& chunks_dir, const std::vector<LaidOut>& layout,
                        std::uint64_t chunk_size = kChunkSize) {
  return ulvo::bench::generate_game(
      layout, [&](const Chunk& c, std::string z) { spill(chunks_dir / c.hash, z); }, chunk_size);
}

// Signs the manifest with a key of its own and checks it the way the library does.
void sign_and_check(const fs::path& dir, const std::string& bytes) {
  if (sodium_init() < 0) die("libsodium");
  PublicKey pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk.data(), sk);
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
  sodium_memzero(sk, sizeof sk);
  spill(dir / "manifest.sig", sig);
  const auto signature = std::span(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size());
  if (!verify_signature(pk, bytes, signature)) die("signature check failed");
}

// ---- the install, in a child process -------------------------------------------------------------

class FolderFetcher : public ChunkFetcher {
 public:
  explicit FolderFetcher(fs::path dir) : dir_(std::move(dir)) {}
  // One read into a buffer of the file's size, as a download into a known length would.
  StoreResult<std::string> fetch(const Chunk& c) override {
    const fs::path p = dir_ / c.hash;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      return std::unexpected(StoreError::fetch_failed("cannot open " + p.string()));
    }
    std::string bytes;
    bytes.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [&](char* buf, std::size_t n) {
      std::size_t got = 0;
      for (ssize_t r; got < n && (r = ::read(fd, buf + got, n - got)) > 0;) got += static_cast<std::size_t>(r);
      return got;
    });
    ::close(fd);
    if (bytes.size() != static_cast<std::size_t>(st.st_size)) return std::unexpected(StoreError::fetch_failed("short read"));
    return bytes;
  }

 private:
  fs::path dir_;
};

class NoProgress : public ProgressSink {
 public:
  void report(const Progress&) override {}
};

// When each phase of an install began, for the break-down of its time.
class PhaseClock : public ProgressSink {
 public:
  void report(const Progress& p) override {
    const auto phase = static_cast<std::size_t>(p.phase);
    std::lock_guard lock(mu_);
    if (!seen_[phase]) seen_[phase] = Clock::now();
  }
  double between(ProgressPhase a, ProgressPhase b) const {
    const auto& x = seen_[static_cast<std::size_t>(a)];
    const auto& y = seen_[static_cast<std::size_t>(b)];
    return x && y ? std::chrono::duration<double>(*y - *x).count() : 0;
  }

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> seen_[4];
};

std::uint64_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// Pauses the install half way through its download, as the library's pause would: the chunks
// stay.
class PauseHalfWay : public PhaseClock {
 public:
  explicit PauseHalfWay(CancelFlag& cancel) : cancel_(cancel) {}
  void report(const Progress& p) override {
    PhaseClock::report(p);
    if (p.phase == ProgressPhase::Fetching && 2 * p.done_items >= p.total_items && p.done_items > 0) cancel_.store(true);
  }

 private:
  CancelFlag& cancel_;
};

// bench_store --child-install <game folder> <manifest> <chunk folder> [--pause]: prints the
// install's seconds and the memory the parsed manifest took. With --pause the install stops half
// way through its download.
int child_install(const fs::path& game, const fs::path& manifest, const fs::path& chunks, bool pause) {
  const std::string bytes = slurp(manifest);
  const std::uint64_t before = resident_kib();
  auto m = parse_manifest(bytes);
  if (!m) die("manifest: " + m.error().display());
  const std::uint64_t manifest_kib = resident_kib() - std::min(before, resident_kib());
  FolderFetcher fetcher(chunks);
  CancelFlag cancel{false};
  PhaseClock clock;
  PauseHalfWay pausing(cancel);
  PhaseClock& progress = pause ? pausing : clock;
  const auto start = Clock::now();
  auto done = install_manifest(game, *m, fetcher, progress, cancel);
  const double took = seconds_since(start);
  if (pause ? done || done.error().kind != StoreErrorKind::Cancelled : !done)
    die("install: " + (done ? std::string("not paused") : done.error().display()));
  std::printf("%.6f %llu %llu %.6f %.6f %.6f\n", took, static_cast<unsigned long long>(manifest_kib),
              static_cast<unsigned long long>(peak_resident_kib()),
              progress.between(ProgressPhase::Verifying, ProgressPhase::Fetching),
              progress.between(ProgressPhase::Fetching, ProgressPhase::Installing),
              progress.between(ProgressPhase::Installing, ProgressPhase::Done));
  return 0;
}

// ---- the quick-check tree ----------------------------------------------------------------------

Manifest make_tree(const fs::path& dir, std::size_t files) {
  Manifest m;
  m.format = 1;
  m.game = "quickcheck";
  m.exe = "game.exe";
  std::uint64_t offset = 0;
  Rng rng{7};
  for (std::size_t i = 0; i < files; ++i) {
    const std::string path = i == 0 ? "game.exe"
                                    : "d" + std::to_string(i % 20) + "/e" + std::to_string(i / 20 % 10) + "/f" +
                                          std::to_string(i) + ".bin";
    std::string bytes(rng.next() % 2048, '\0');
    file_bytes(i, 0, bytes.size(), bytes.data());
    spill(dir / path, bytes);
    m.files.push_back({path, bytes.size(), sha256_hex(bytes), offset});
    offset += bytes.size();
  }
  // Chunks are only described: the check never reads them.
  for (std::uint64_t at = 0; at < offset; at += kChunkSize)
    m.chunks.push_back({std::string(64, '0'), at, std::min(kChunkSize, offset - at), 1});
  fs::create_directories(dir / ".ulvo");
  return m;
}

constexpr int kRounds = 5;  // runs of each side, in alternation

template <class F>
double timed(F&& f) {
  const auto start = Clock::now();
  f();
  return seconds_since(start);
}

// Quick check of a 20,000-file tree with its hash cache, against find over the same tree.
struct QuickFigures {
  double quick_s = 0, find_s = 0;
};

QuickFigures bench_quick(const fs::path& root) {
  const fs::path tree = root / "tree";
  const Manifest tm = make_tree(tree, 20000);
  NoProgress progress;
  CancelFlag cancel{false};
  if (!verify_install(tree, tm, progress, cancel)) die("tree verify");
  shell("sync");
  bool quick_ok = true;
  std::vector<double> quick, find;
  for (int round = 0; round < kRounds; ++round) {
    quick.push_back(timed([&] { quick_ok = quick_ok && quick_check(tree, tm); }));
    find.push_back(shell("find " + quoted(tree) + " -printf '%s %T@\\n' >/dev/null"));
  }
  if (!quick_ok) die("quick check failed on a whole tree");
  return {median(quick), median(find)};
}

void print_quick(const QuickFigures& q) {
  std::printf("quick_check_s: %.4f  find_s: %.4f\n", q.quick_s, q.find_s);
  std::printf("quick_check_ratio: %.3f\n", q.quick_s / q.find_s);
}

struct InstallFigures {
  double install_s = 0, plan_s = 0, fetch_s = 0, stage_commit_s = 0;
  unsigned long long manifest_kib = 0, peak_kib = 0;
};

InstallFigures install_in_child(const fs::path& game, const fs::path& manifest, const fs::path& chunks,
                                bool pause = false) {
  std::vector<std::string> args = {"/proc/self/exe", "--child-install", game.string(), manifest.string(), chunks.string()};
  if (pause) args.push_back("--pause");
  std::string out;
  run(args, &out);
  InstallFigures f;
  if (std::sscanf(out.c_str(), "%lf %llu %llu %lf %lf %lf", &f.install_s, &f.manifest_kib, &f.peak_kib, &f.plan_s,
                  &f.fetch_s, &f.stage_commit_s) != 6)
    die("child output");
  return f;
}

// A game cut into 16 MiB chunks, installed whole, then paused half way and resumed over the
// stored chunks: the largest peak of the two, and its largest chunk.
struct MemoryFigures {
  double peak_mib = 0, manifest_mib = 0;
  std::uint64_t largest_chunk = 0;
};

MemoryFigures bench_memory_16mib(const fs::path& root) {
  const fs::path dir = root / "mem16", chunks = dir / "chunks";
  const Generated g = generate_game(chunks, game_layout(200, 256 * kMiB), 16 * kMiB);
  spill(dir / "manifest.json", g.manifest_bytes);
  const InstallFigures fresh = install_in_child(dir / "fresh", dir / "manifest.json", chunks);
  install_in_child(dir / "resumed", dir / "manifest.json", chunks, true);
  const InstallFigures resumed = install_in_child(dir / "resumed", dir / "manifest.json", chunks);
  fs::remove_all(dir);
  return {static_cast<double>(std::max(fresh.peak_kib, resumed.peak_kib)) / 1024.0,
          static_cast<double>(std::max(fresh.manifest_kib, resumed.manifest_kib)) / 1024.0, g.largest_chunk};
}

// 200,000 files of about 100 bytes in 200 folders: ULVO's install against tar -x of the same
// files followed by one sync, each into an empty folder of the same file system.
struct SmallFigures {
  double install_s = 0, tar_s = 0;
  double plan_s = 0, fetch_s = 0, stage_commit_s = 0;
};

SmallFigures bench_small_files(const fs::path& root, std::size_t files) {
  const fs::path dir = root / "small", chunks = dir / "chunks", game = dir / "game";
  const Generated g = generate_game(chunks, small_files_layout(files, 200));
  spill(dir / "manifest.json", g.manifest_bytes);
  shell("sync");
  SmallFigures f;
  const InstallFigures installed = install_in_child(game, dir / "manifest.json", chunks);
  f.install_s = installed.install_s;
  f.plan_s = installed.plan_s;
  f.fetch_s = installed.fetch_s;
  f.stage_commit_s = installed.stage_commit_s;
  const fs::path tar = dir / "files.tar", out = dir / "out";
  shell("tar -C " + quoted(game) + " --exclude=./.ulvo -cf " + quoted(tar) + " .");
  fs::create_directories(out);
  shell("sync");
  f.tar_s = shell("tar -C " + quoted(out) + " -xf " + quoted(tar) + " && sync");
  fs::remove_all(dir);
  return f;
}

void print_small(const SmallFigures& f) {
  std::printf("small_files_install_s: %.3f  tar_x_sync_s: %.3f\n", f.install_s, f.tar_s);
  std::printf("small_files_phases_s: planning %.3f  download %.3f  staging and commit %.3f\n", f.plan_s, f.fetch_s,
              f.stage_commit_s);
  std::printf("small_files_ratio: %.3f\n", f.install_s / f.tar_s);
}

int bench(std::uint64_t mib, std::size_t files, std::size_t small_files, bool keep, bool quick_only,
          bool small_only) {
  const ScratchFolder scratch(fs::temp_directory_path(), "ulvo-bench-", keep);
  const fs::path& root = scratch.path();
  if (quick_only) {
    print_quick(bench_quick(root));
    return 0;
  }
  if (small_only) {
    print_small(bench_small_files(root, small_files));
    return 0;
  }

  std::printf("data: %s, %llu MiB in %zu files, chunks of %llu MiB\n", root.c_str(),
              static_cast<unsigned long long>(mib), files, static_cast<unsigned long long>(kChunkSize / kMiB));
  std::fflush(stdout);
  const fs::path chunks = root / "chunks", game = root / "game";
  const Generated g = generate_game(chunks, game_layout(files, mib * kMiB));
  spill(root / "manifest.json", g.manifest_bytes);
  sign_and_check(root, g.manifest_bytes);
  // The decode-and-hash floor runs as many pipelines at once as the install has threads, each over
  // every n-th chunk: one pipeline is one core's rate, not the machine's.
  const unsigned pipelines = kMaxDownloadThreads;
  std::string decode_floor = "pids=''; for l in";
  {
    std::vector<std::ofstream> lists;
    for (unsigned p = 0; p < pipelines; ++p) {
      const fs::path list = root / ("chunk-list-" + std::to_string(p));
      lists.emplace_back(list);
      decode_floor += " " + quoted(list);
    }
    for (std::size_t k = 0; k < g.m.chunks.size(); ++k)
      lists[k % pipelines] << (chunks / g.m.chunks[k].hash).string() << '\n';
  }
  decode_floor +=
      "; do (xargs -a \"$l\" zstd -dcq | openssl dgst -sha256 >/dev/null) & pids=\"$pids $!\"; done;"
      " for p in $pids; do wait $p || exit 1; done";
  shell("sync");

  // Install, in a child, from the chunk files, alternating with the two floors.
  std::vector<double> installs, decode_floors, write_floors, plans, fetches, stage_commits;
  InstallFigures installed;  // the largest peak and manifest of the rounds
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) fs::remove_all(game);
    shell("sync");
    const InstallFigures r = install_in_child(game, root / "manifest.json", chunks);
    installs.push_back(r.install_s);
    plans.push_back(r.plan_s);
    fetches.push_back(r.fetch_s);
    stage_commits.push_back(r.stage_commit_s);
    installed.peak_kib = std::max(installed.peak_kib, r.peak_kib);
    installed.manifest_kib = std::max(installed.manifest_kib, r.manifest_kib);
    shell("sync");
    decode_floors.push_back(shell(decode_floor));
    write_floors.push_back(shell("cp -r " + quoted(game) + " " + quoted(root / "copy") + " && sync"));
    fs::remove_all(root / "copy");
  }
  const double install_s = median(installs), decode_floor_s = median(decode_floors),
               write_floor_s = median(write_floors);
  shell("sync");

  // Verify against the same files, and the reference over them.
  {
    std::ofstream list(root / "file-list");
    for (const FileEntry& f : g.m.files) list << (game / f.path).string() << '\n';
  }
  NoProgress progress;
  CancelFlag cancel{false};
  bool clean = true;
  std::uint64_t game_bytes = 0;
  for (const FileEntry& f : g.m.files) game_bytes += f.size;
  const unsigned processors = std::thread::hardware_concurrency();
  const unsigned verify_threads = processors == 0 ? 2 : std::min(processors, kMaxVerifyThreads);
  std::vector<double> verifies, verify_refs, hash_limits;
  for (int round = 0; round < kRounds; ++round) {
    verifies.push_back(timed([&] {
      auto report = verify_install(game, g.m, progress, cancel);
      clean = clean && report && report->bad.empty() && report->missing.empty() && report->extra.empty();
    }));
    verify_refs.push_back(shell("xargs -a " + quoted(root / "file-list") + " -P 8 -n 32 openssl dgst -sha256 >/dev/null"));
    hash_limits.push_back(static_cast<double>(game_bytes) / (sha256_rate(1 << 20, std::chrono::milliseconds(500)) * verify_threads));
  }
  if (!clean) die("verify did not find the installed game whole");
  const double verify_s = median(verifies), verify_ref_s = median(verify_refs), hash_limit_s = median(hash_limits);
  if (!keep) {
    fs::remove_all(game);
    fs::remove_all(chunks);
  }

  const QuickFigures q = bench_quick(root);
  const MemoryFigures mem16 = bench_memory_16mib(root);
  const SmallFigures small = bench_small_files(root, small_files);

  const double install_floor_s = std::max(decode_floor_s, write_floor_s);
  const double rss_mib = std::max(static_cast<double>(installed.peak_kib) / 1024.0, mem16.peak_mib);
  const double rss_limit_mib = 4.0 * static_cast<double>(std::max(g.largest_chunk, mem16.largest_chunk)) / kMiB +
                               std::max(static_cast<double>(installed.manifest_kib) / 1024.0, mem16.manifest_mib) + 64.0;
  std::printf("install_s: %.3f  decode_hash_floor_s: %.3f  (%u pipelines)  write_floor_s: %.3f\n", install_s,
              decode_floor_s, pipelines, write_floor_s);
  std::printf("install_phases_s: planning %.3f  download %.3f  staging and commit %.3f\n", median(plans),
              median(fetches), median(stage_commits));
  std::printf("install_ratio: %.3f\n", install_s / install_floor_s);
  std::printf("verify_s: %.3f  openssl_x8_s: %.3f\n", verify_s, verify_ref_s);
  std::printf("verify_ratio: %.3f\n", verify_s / verify_ref_s);
  std::printf("verify_hash_limit_s: %.3f  (%u threads at the single-thread SHA-256 rate)\n", hash_limit_s,
              verify_threads);
  std::printf("verify_limit_ratio: %.3f\n", verify_s / hash_limit_s);
  print_quick(q);
  print_small(small);
  std::printf("install_rss_mib: %.1f\n", rss_mib);
  std::printf("install_rss_limit_mib: %.1f\n", rss_limit_mib);
  return 0;
}

}  // namespace

static int run_main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && std::string_view(argv[1]) == "--child-install")
    return child_install(argv[2], argv[3], argv[4], argc == 6 && std::string_view(argv[5]) == "--pause");
  std::uint64_t mib = 1024;
  std::size_t files = 2000, small_files = 200000;
  bool keep = false, quick_only = false, small_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--keep") keep = true;
    else if (flag == "--quick-only") quick_only = true;
    else if (flag == "--small-only") small_only = true;
    else if (flag == "--mib" && i + 1 < argc) mib = std::strtoull(argv[++i], nullptr, 10);
    else if (flag == "--files" && i + 1 < argc) files = std::strtoull(argv[++i], nullptr, 10);
    else if (flag == "--small-files" && i + 1 < argc) small_files = std::strtoull(argv[++i], nullptr, 10);
    else die("unknown flag " + std::string(flag));
  }
  if (mib == 0 || files < 2 || small_files < 2) die("nothing to measure");
  return bench(mib, files, small_files, keep, quick_only, small_only);
}

int main(int argc, char** argv) {
  try {
    return run_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_store: %s\n", e.what());
    return 1;
  }
}
