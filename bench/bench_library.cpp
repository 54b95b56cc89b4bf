// The library at scale, on the native side: 1,000 listed games, 300 of them installed with 2,000
// files each (an installed.json of about 330 KiB apiece), a played.json, and the program's own
// paths over them:
//   the work of one "games" event: build_game_list, the game list writer and the event's hand-over
//   the `games_list` command through the dispatch, from the call to its answer
// Each is measured first on a Core that has not read the library yet (printed, no goal), then
// nine times more in alternation with the other; the medians are the figures:
//   library_event_ms  one "games" event, after the first
//   library_list_ms   one `games_list`, after the first
//
// bench_library [--games N] [--installed N] [--files N] [--rounds N] [--keep]   (defaults 1000,
// 300, 2000, 9; the data lives in a temporary folder, $TMPDIR or /tmp, about 100 MiB, removed at
// the end unless --keep)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/bridge.hpp"
#include "events.hpp"
#include "fake_app.hpp"
#include "game.hpp"
#include "games/library.hpp"
#include "games/lists.hpp"
#include "games/writers.hpp"
#include "measure.hpp"
#include "state.hpp"
#include "tools.hpp"
#include "ulvo/core/manifest.hpp"

namespace {

using namespace ulvo;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using bench::median;

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

// 64 hex digits that differ for every (kind, index): enough for a manifest that validates.
std::string fake_hash(std::uint64_t kind, std::uint64_t index) {
  bench::Rng rng{kind * 0x9E3779B97F4A7C15ull + index};
  char out[65];
  for (int i = 0; i < 4; ++i) std::snprintf(out + 16 * i, 17, "%016llx", static_cast<unsigned long long>(rng.next()));
  return std::string(out, 64);
}

// The installed record of a game of about 1 GiB in `files` files, as a finished install leaves it.
core::Manifest installed_manifest(const std::string& id, std::size_t files) {
  core::Manifest m;
  m.format = core::kManifestFormat;
  m.game = id;
  m.name = "Game " + id;
  m.version = 3;
  m.notes = {"Faster loading.", "New map."};
  m.published = "2024-01-01";
  std::uint64_t offset = 0;
  for (const auto& f : bench::game_layout(files, 1024 * bench::kMiB)) {
    m.files.push_back({f.path, f.size, fake_hash(1, m.files.size()), offset});
    offset += f.size;
  }
  m.exe = m.files[0].path;
  for (std::uint64_t at = 0; at < offset; at += bench::kChunkSize) {
    const std::uint64_t size = std::min(bench::kChunkSize, offset - at);
    m.chunks.push_back({fake_hash(2, m.chunks.size()), at, size, size / 2 + 1});
  }
  if (auto ok = core::validate_manifest(m); !ok) throw std::runtime_error("manifest: " + ok.error().display());
  return m;
}

// Answers a command into a future, so that the wait ends the moment the answer is given.
class FutureReply final : public Reply {
 public:
  std::future<std::string> answer() { return done_.get_future(); }
  void resolve(std::string json) override { done_.set_value(std::move(json)); }
  void reject(std::string json) override { done_.set_value("refused: " + json); }

 private:
  std::promise<std::string> done_;
};

struct Library {
  std::vector<ApiGame> games;
  fs::path games_dir;
};

Library make_library(const fs::path& root, std::size_t listed, std::size_t installed, std::size_t files) {
  Library lib;
  lib.games_dir = root / "games";
  PlayedMap played;
  for (std::size_t i = 0; i < listed; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "game-%04zu", i);
    const std::string id = name;
    ApiGame g{.id = id, .name = "Game " + id, .version = 3, .size = 1024 * bench::kMiB,
              .notes = {"Faster loading.", "New map."}, .access = i % 10 != 9,
              .art = {.cover = id + "/cover.png", .hero = id + "/hero.png", .logo = id + "/logo.png"}};
    // Spread over the list, as a library that grew over the years.
    if (i * installed / listed != (i + 1) * installed / listed) {
      const std::string record = core::manifest_to_json(installed_manifest(g.id, files));
      bench::spill(lib.games_dir / g.id / core::kMetaFolder / core::kInstalledFile, record);
      if (i % 3 == 0) played[g.id] = 1700000000 + i;
    }
    lib.games.push_back(std::move(g));
  }
  bench::spill(root / "data" / "ULVO" / "played.json", played_file_text(played));
  return lib;
}

CoreRef make_core(const Library& lib, const std::shared_ptr<test::FakeApp>& app) {
  Settings settings;
  settings.games_dir = lib.games_dir.string();
  CoreRef c = Core::create(CoreParts{.app = app, .settings = std::move(settings)});
  c->games_cache.set(lib.games);
  return c;
}

// The work every sender of "games" does (jobs, play, uninstall, the refresh).
double games_event(const CoreRef& c, test::FakeApp& app) {
  const auto t0 = Steady::now();
  emit_games(*c, serialize_game_list(build_game_list(*c)));
  const double took = ms_since(t0);
  app.drain();
  return took;
}

// From the call to the answer handed to the window thread (this one), as the page gets it.
double games_list(const CoreRef& c, test::FakeApp& app, std::size_t listed) {
  auto reply = std::make_shared<FutureReply>();
  auto answer = reply->answer();
  const auto t0 = Steady::now();
  dispatch_command(c, "games_list", "{}", std::move(reply));
  const auto ready = [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  if (!app.drain_until(ready, std::chrono::seconds(120))) throw std::runtime_error("games_list: no answer");
  const double took = ms_since(t0);
  const std::string text = answer.get();
  if (text.starts_with("refused") || text.size() < listed * 100) throw std::runtime_error("games_list: " + text.substr(0, 200));
  return took;
}

std::size_t arg(int argc, char** argv, const char* name, std::size_t fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], name)) return std::strtoull(argv[i + 1], nullptr, 10);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) try {
  const std::size_t listed = arg(argc, argv, "--games", 1000), installed = arg(argc, argv, "--installed", 300),
                    files = arg(argc, argv, "--files", 2000), rounds = arg(argc, argv, "--rounds", 9);
  bool keep = false;
  for (int i = 1; i < argc; ++i) keep = keep || !std::strcmp(argv[i], "--keep");
  if (installed > listed || files < 40 || rounds < 5) throw std::runtime_error("bad arguments");

  const bench::ScratchFolder scratch(fs::temp_directory_path(), "ulvo-bench-library-", keep);
  // The data folder (played.json) is LOCALAPPDATA's "ULVO".
  ::setenv("LOCALAPPDATA", (scratch.path() / "data").c_str(), 1);
  const auto t0 = Steady::now();
  const Library lib = make_library(scratch.path(), listed, installed, files);
  std::printf("the library: %zu games listed, %zu installed with %zu files each (made in %.1f s)\n", listed, installed,
              files, bench::seconds_since(t0));

  // The first call of each on a Core of its own: nothing of the library read yet.
  auto app = std::make_shared<test::FakeApp>();
  const CoreRef first_list = make_core(lib, app);
  const double cold_list = games_list(first_list, *app, listed);
  const CoreRef c = make_core(lib, app);
  const double cold_event = games_event(c, *app);

  std::vector<double> event, list;
  for (std::size_t i = 0; i < rounds; ++i) {
    event.push_back(games_event(c, *app));
    list.push_back(games_list(c, *app, listed));
  }
  std::printf("first call: games event %.1f ms, games_list %.1f ms\n", cold_event, cold_list);
  std::printf("after the first (median of %zu): games event %.2f ms, games_list %.2f ms\n", rounds, median(event),
              median(list));
  std::printf("library_event_ms: %.2f\n", median(event));
  std::printf("library_list_ms: %.2f\n", median(list));
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_library: %s\n", e.what());
  return 1;
}
