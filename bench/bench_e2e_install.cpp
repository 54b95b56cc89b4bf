// A whole install of a generated 1 GiB game over loopback HTTPS from the fake service, through the
// program's own path: the page's `game_install` command on the dispatch, which fetches the
// manifest and its signature header, checks the signature, starts the job, and the job plans,
// downloads, decodes, hashes, writes and commits. Beside it, in the same run and from the same
// service, the peer pipeline of the same bytes:
//   curl (the manifest and its header) + openssl pkeyutl -verify (its Ed25519 signature)
//   curl --parallel --parallel-max 4 (every chunk into a file)
//   zstd -dc over the chunks in order | tee into openssl dgst -sha256 | writing the game's files
//   sync -f (ULVO forces its files to disk, so the pipeline does too)
// No standard tool cuts one stream into files of given sizes without a process per file, so the
// pipeline's writer is this program (--write-files): plain reads and writes, nothing else.
//
// Both sides start with their target folder removed and the file system synced, write to the same
// file system, and fetch from the same service in the same process. Each runs five times
// (--rounds) in alternation; the medians are compared. ULVO runs in a child process (the fake service stays in
// this one), and its peak resident memory is the child's VmHWM, reset just before the command.
//
// bench_e2e_install [--mib N] [--files N] [--rounds N] [--dir D] [--keep]   (defaults 1024, 2000,
// 5; the data lives in a folder made beside this program, removed at the end unless --keep)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "base/json.hpp"
#include "chunks.hpp"
#include "commands/bridge.hpp"
#include "fake_app.hpp"
#include "game.hpp"
#include "library.hpp"
#include "measure.hpp"
#include "service.hpp"
#include "signed_game.hpp"
#include "state.hpp"
#include "tools.hpp"
#include "ulvo/core/signature.hpp"
#include "ulvo/core/hash.hpp"

namespace {

using namespace ulvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::kMiB;
using bench::median;
using bench::quoted;
using bench::seconds_since;
using bench::shell;
using bench::slurp;
using bench::spill;

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

constexpr std::string_view kToken = "bench-token";

// ---- ULVO, in a child process ------------------------------------------------------------------

// The tests' headless window shell, noting when each download stage was first sent.
class StageClock final : public test::FakeApp {
 public:
  void emit(std::string_view name, std::string payload_json) override {
    if (name == "download") {
      const auto v = json::parse_free(payload_json);
      const std::string stage = v && v->is_object() ? v->value("stage", "") : "";
      std::lock_guard lock(m_);
      first_.try_emplace(stage, Clock::now());
    }
    FakeApp::emit(name, std::move(payload_json));
  }
  std::optional<Clock::time_point> first(const std::string& stage) const {
    std::lock_guard lock(m_);
    auto it = first_.find(stage);
    return it == first_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, Clock::time_point> first_;
};

std::uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  return 0;
}

// Sets the process's peak resident memory back to what it holds now; returns that.
std::uint64_t reset_peak_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS:");
}

// bench_e2e_install --child-install <root> <api base> <CA file>: installs the game through the
// dispatch into <root>/games with its data folder in <root>/data, and prints the seconds from the
// command to the last "download" event, the times to each stage's first event, and the peak and
// starting resident memory in KiB.
int child_install(const fs::path& root, const std::string& base, const fs::path& ca) {
  fs::create_directories(root / "data");
  ::setenv("LOCALAPPDATA", (root / "data").c_str(), 1);
  HttpConfig cfg;
  cfg.roots_pem = slurp(ca);
  auto client = HttpClient::create(std::move(cfg));
  if (!client) die("http client: " + client.error().message);
  Api api;
  api.base = base;
  api.client = std::move(*client);
  Settings settings;
  settings.games_dir = (root / "games").string();
  auto app = std::make_shared<StageClock>();
  CoreRef c = Core::create(CoreParts{.app = app,
                                     .api = std::move(api),
                                     .settings = std::move(settings),
                                     .manifest_key = core::decode_public_key(fake::fixture_public_key())});
  {
    // A token that outlasts the run: the benchmark measures the install, not a sign-in.
    auto s = c->session.try_lock();
    if (!s) die("session");
    (*s)->token = Secret(kToken);
    (*s)->token_expiry = Clock::now() + 24h;
  }

  const std::uint64_t start_kib = reset_peak_kib();
  const auto t0 = Clock::now();
  auto [reply, answer] = test::make_reply();
  dispatch_command(c, "game_install", R"({"id":"benchgame"})", std::move(reply));
  const bool ended = app->drain_until([&] { return app->first("done") || app->first("cancelled"); }, 1800s);
  const double took = seconds_since(t0);
  const std::uint64_t peak_kib = bench::peak_resident_kib();
  if (answer->count() && !answer->first().resolved) die("game_install refused: " + answer->first().json);
  if (!ended || !app->first("done")) {
    std::string notice;
    for (const auto& e : app->events())
      if (e.name == "notice") notice = e.payload;
    die("the install did not finish " + notice);
  }
  // The refresh that follows the job ends before the Core goes.
  if (!app->drain_until([&] { return c.use_count() == 1; }, 60s)) die("the job's refresh did not end");

  auto at = [&](const char* stage) { return std::chrono::duration<double>(*app->first(stage) - t0).count(); };
  const double verifying = at("verifying"), fetching = at("fetching"), installing = at("installing");
  std::printf("%.6f %.6f %.6f %.6f %.6f %llu %llu\n", took, verifying, fetching - verifying, installing - fetching,
              took - installing, static_cast<unsigned long long>(peak_kib),
              static_cast<unsigned long long>(start_kib));
  return 0;
}

struct UlvoRun {
  double total = 0, start = 0, plan = 0, fetch = 0, commit = 0;
  unsigned long long peak_kib = 0, start_kib = 0;
};

UlvoRun ulvo_install(const fs::path& root, const fake::FakeService& svc, const fs::path& ca) {
  std::string out;
  bench::run({"/proc/self/exe", "--child-install", root.string(), svc.base(), ca.string()}, &out);
  UlvoRun r;
  if (std::sscanf(out.c_str(), "%lf %lf %lf %lf %lf %llu %llu", &r.total, &r.start, &r.plan, &r.fetch, &r.commit,
                  &r.peak_kib, &r.start_kib) != 7)
    die("child output: " + out);
  return r;
}

// ---- the peer pipeline -------------------------------------------------------------------------

// bench_e2e_install --write-files <list> <folder>: cuts standard input into the files of the list
// (lines "size path"), in order, and fails when the input is shorter or longer than their sum.
int write_files(const fs::path& list, const fs::path& folder) {
  std::ifstream in(list);
  std::vector<char> buf(1 << 20);
  fs::path made;
  std::uint64_t size = 0;
  std::string path;
  while (in >> size && std::getline(in >> std::ws, path)) {
    const fs::path target = folder / path;
    if (target.parent_path() != made) {
      fs::create_directories(target.parent_path());
      made = target.parent_path();
    }
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + target.string());
    while (size > 0) {
      const ssize_t n = ::read(0, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size, buf.size())));
      if (n <= 0) die("the stream ended early");
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0) die("cannot write " + target.string());
        done += w;
      }
      size -= static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  }
  if (::read(0, buf.data(), 1) != 0) die("the stream is longer than the files");
  return 0;
}

// The pipeline's inputs, made once: curl's lists, the chunk and file lists, the manifest key.
struct Pipeline {
  fs::path dir;
  std::string expected_sha256;  // of the whole stream
};

Pipeline make_pipeline(const fs::path& dir, const fake::FakeService& svc, const bench::Generated& g,
                       const fs::path& ca) {
  fs::create_directories(dir);
  const std::string options = "no-progress-meter\nshow-error\nfail\ncacert = \"" + ca.string() +
                              "\"\nheader = \"authorization: Bearer " + std::string(kToken) + "\"\n";
  const std::string games = svc.base() + "/games/" + g.m.game;
  spill(dir / "manifest.cfg", options + "url = \"" + games + "/manifest\"\noutput = \"" +
                                  (dir / "manifest.json").string() + "\"\ndump-header = \"" +
                                  (dir / "headers").string() + "\"\n");
  std::string chunks = options + "parallel\nparallel-max = 4\n", order;
  std::map<std::string, bool> listed;
  for (const core::Chunk& c : g.m.chunks) {
    const fs::path file = dir / "chunks" / c.hash;
    order += file.string() + "\n";
    if (!listed.emplace(c.hash, true).second) continue;  // one download per distinct chunk, as ULVO does
    chunks += "url = \"" + games + "/chunks/" + c.hash + "\"\noutput = \"" + file.string() + "\"\n";
  }
  spill(dir / "chunks.cfg", chunks);
  spill(dir / "chunk-list", order);
  std::string files;
  for (const core::FileEntry& f : g.m.files) files += std::to_string(f.size) + " " + f.path + "\n";
  spill(dir / "file-list", files);
  // The fixture's public key as SubjectPublicKeyInfo: the Ed25519 prefix and the 32 key bytes.
  const auto key = core::decode_public_key(fake::fixture_public_key());
  std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  der.append(reinterpret_cast<const char*>(key->data()), key->size());
  spill(dir / "key.pem", "-----BEGIN PUBLIC KEY-----\n" + fake::base64(der) + "\n-----END PUBLIC KEY-----\n");
  return {dir, g.stream_sha256};
}

struct PipelineRun {
  double total = 0, manifest = 0, fetch = 0, decode_write = 0, sync = 0;
};

PipelineRun pipeline_install(const Pipeline& p) {
  const std::string d = quoted(p.dir), out = quoted(p.dir / "out");
  PipelineRun r;
  r.manifest = bench::run({"/bin/bash", "-c",
                           "set -euo pipefail; cd " + d +
                               "; curl --config manifest.cfg"
                               "; sed -n 's/^x-ulvo-signature:[ \\t]*//Ip' headers | tr -d '\\r' | base64 -d > "
                               "manifest.sig"
                               "; openssl pkeyutl -verify -pubin -inkey key.pem -rawin -in manifest.json -sigfile "
                               "manifest.sig >/dev/null"});
  fs::create_directories(p.dir / "chunks");
  r.fetch = bench::run({"curl", "--config", (p.dir / "chunks.cfg").string()});
  r.decode_write = bench::run(
      {"/bin/bash", "-c",
       "set -euo pipefail; cd " + d + "; mkfifo stream; openssl dgst -sha256 -r < stream > sum & hash=$!" +
           "; xargs -a chunk-list zstd -dcq | tee stream | " + quoted(fs::read_symlink("/proc/self/exe")) +
           " --write-files file-list " + out + "; wait $hash"});
  r.sync = bench::run({"sync", "-f", (p.dir / "out").string()});
  r.total = r.manifest + r.fetch + r.decode_write + r.sync;
  if (slurp(p.dir / "sum").substr(0, 64) != p.expected_sha256) die("the pipeline's digest is not the game's");
  return r;
}

void clear_pipeline(const Pipeline& p) {
  for (const char* name : {"out", "chunks", "stream", "sum", "manifest.json", "manifest.sig", "headers"})
    fs::remove_all(p.dir / name);
}

// ---- the run -----------------------------------------------------------------------------------

struct Options {
  std::uint64_t mib = 1024;
  std::size_t files = 2000;
  int rounds = 5;
  fs::path dir;
  bool keep = false;
};

template <class Run, class F>
std::vector<double> pick(const std::vector<Run>& runs, F field) {
  std::vector<double> out;
  for (const Run& r : runs) out.push_back(r.*field);
  return out;
}

int bench_main(const Options& o) {
  const bench::ScratchFolder scratch(o.dir.empty() ? fs::read_symlink("/proc/self/exe").parent_path() : o.dir,
                                     "e2e-install-", o.keep);
  const fs::path& root = scratch.path();

  fake::FakeService svc;
  fake::FakeLibrary library(svc);
  fake::ChunkStore store(svc);  // made after the library: it serves the chunk route
  const bench::Generated g = bench::generate_game(
      bench::game_layout(o.files, o.mib * kMiB),
      [&](const core::Chunk& c, std::string z) { store.put(c.hash, std::move(z)); });
  fake::SignedGame published;
  published.setup.game = g.m.game;
  published.manifest_bytes = g.manifest_bytes;
  published.signature_b64 = fake::base64(fake::fixture_sign(g.manifest_bytes));
  library.publish(published);
  const fs::path ca = root / "ca.pem";
  spill(ca, fake::FakeService::ca_pem());
  std::uint64_t zbytes = 0;
  for (const core::Chunk& c : g.m.chunks) zbytes += c.zsize;
  std::printf("data: %s, %llu MiB in %zu files, %zu chunks of %llu MiB (%.0f MiB compressed), over loopback HTTPS\n",
              root.c_str(), static_cast<unsigned long long>(o.mib), g.m.files.size(), g.m.chunks.size(),
              static_cast<unsigned long long>(bench::kChunkSize / kMiB), static_cast<double>(zbytes) / kMiB);
  std::fflush(stdout);

  const fs::path ulvo_root = root / "ulvo", game = ulvo_root / "games" / g.m.game;
  const Pipeline pipeline = make_pipeline(root / "pipeline", svc, g, ca);
  const std::string sync_root = "sync -f " + quoted(root);
  std::vector<UlvoRun> ours;
  std::vector<PipelineRun> theirs;
  for (int round = 0; round < o.rounds; ++round) {
    // Each side's files go once it has run, so that the disk holds one installed game at a time.
    auto run_ours = [&] {
      shell(sync_root);
      ours.push_back(ulvo_install(ulvo_root, svc, ca));
      if (!core::quick_check(game, g.m)) die("ULVO's installed game does not check out");
      fs::remove_all(ulvo_root);
    };
    auto run_theirs = [&] {
      shell(sync_root);
      theirs.push_back(pipeline_install(pipeline));
      clear_pipeline(pipeline);
    };
    // Taken in turns, each side first every other round.
    if (round % 2 == 0) {
      run_ours();
      run_theirs();
    } else {
      run_theirs();
      run_ours();
    }
  }

  const double ulvo_s = median(pick(ours, &UlvoRun::total)), pipeline_s = median(pick(theirs, &PipelineRun::total));
  unsigned long long peak_kib = 0, start_kib = 0;
  for (const UlvoRun& r : ours) {
    peak_kib = std::max(peak_kib, r.peak_kib);
    start_kib = std::max(start_kib, r.start_kib);
  }
  const double largest_mib = static_cast<double>(g.largest_chunk) / kMiB;
  const double manifest_mib = static_cast<double>(g.manifest_bytes.size()) / kMiB;
  const double gib = static_cast<double>(o.mib) / 1024;
  std::printf("e2e_install_s: %.3f (%.0f MiB/s)  pipeline_s: %.3f (%.0f MiB/s)  medians of %d rounds each\n", ulvo_s,
              o.mib / ulvo_s, pipeline_s, o.mib / pipeline_s, o.rounds);
  std::printf("e2e_install_phases_s: manifest and start %.3f  planning %.3f  download %.3f  staging and commit %.3f\n",
              median(pick(ours, &UlvoRun::start)), median(pick(ours, &UlvoRun::plan)),
              median(pick(ours, &UlvoRun::fetch)), median(pick(ours, &UlvoRun::commit)));
  std::printf("pipeline_phases_s: manifest and signature %.3f  curl %.3f  zstd, files and digest %.3f  sync %.3f\n",
              median(pick(theirs, &PipelineRun::manifest)), median(pick(theirs, &PipelineRun::fetch)),
              median(pick(theirs, &PipelineRun::decode_write)), median(pick(theirs, &PipelineRun::sync)));
  std::printf("e2e_install_memory: peak %.1f MiB, %.1f MiB before the command; largest chunk %.2f MiB, manifest "
              "%.2f MiB, %.2f GiB game\n",
              static_cast<double>(peak_kib) / 1024, static_cast<double>(start_kib) / 1024, largest_mib, manifest_mib,
              gib);
  std::printf("e2e_install_ratio: %.3f\n", ulvo_s / pipeline_s);
  std::printf("e2e_install_rss_mib: %.1f\n", static_cast<double>(peak_kib) / 1024);
  std::printf("e2e_install_rss_limit_mib: %.1f\n", 4 * (largest_mib + 16) + manifest_mib + 64);
  return 0;
}

int run_main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "--child-install") return child_install(argv[2], argv[3], argv[4]);
  if (args.size() == 3 && args[0] == "--write-files") return write_files(argv[2], argv[3]);
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    const bool has_value = i + 1 < args.size();
    if (flag == "--keep") o.keep = true;
    else if (flag == "--mib" && has_value) o.mib = std::strtoull(argv[++i + 1], nullptr, 10);
    else if (flag == "--files" && has_value) o.files = std::strtoull(argv[++i + 1], nullptr, 10);
    else if (flag == "--rounds" && has_value) o.rounds = std::atoi(argv[++i + 1]);
    else if (flag == "--dir" && has_value) o.dir = argv[++i + 1];
    else die("unknown flag " + std::string(flag));
  }
  if (o.mib == 0 || o.files < 2 || o.rounds < 1) die("nothing to measure");
  return bench_main(o);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_e2e_install: %s\n", e.what());
    return 1;
  }
}
