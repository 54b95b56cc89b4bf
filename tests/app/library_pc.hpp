// One signed-in PC for the library tests: its own data folder, games folder and Core, with a
// device key the fake service knows, so that every request gets a real access token, and marked
// signed in, as the library keeps lists only for a signed-in account. No sign-in runs, so no
// background loop starts unless a test starts one; games are installed through the content store
// from the fixture's signed games.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "auth.hpp"
#include "base/base64.hpp"
#include "device.hpp"
#include "signed_game.hpp"
#include "signin_pc.hpp"
#include "ulvo/core/install.hpp"
#include "ulvo/core/manifest.hpp"

namespace ulvo::test {

// Serves a signed game's chunks to the content store, as the service would.
class ChunkTable final : public core::ChunkFetcher {
 public:
  explicit ChunkTable(const fake::SignedGame& g) : g_(g) {}
  core::StoreResult<std::string> fetch(const core::Chunk& chunk) override {
    auto it = g_.chunks.find(chunk.hash);
    if (it == g_.chunks.end()) return core::store_fail(core::StoreError::fetch_failed("no such chunk"));
    return it->second;
  }

 private:
  const fake::SignedGame& g_;
};

class NoProgress final : public core::ProgressSink {
 public:
  void report(const core::Progress&) override {}
};

class LibraryPc : public Pc {
 public:
  LibraryPc(fake::FakeService& fake, fake::FakeAuth& auth, Timings timings = quick_timings(),
            JobPausing job_pausing = nullptr)
      : LibraryPc(fake, auth, CoreParts{.timings = timings, .job_pausing = std::move(job_pausing)}) {}
  // Any of the Core's seams (give the timings too: quick_timings() for most tests).
  LibraryPc(fake::FakeService& fake, fake::FakeAuth& auth, CoreParts parts) : Pc(fake, std::move(parts)) {
    c->settings.with([&](Settings& s) { s.games_dir = (dir.path() / "games").string(); });
    auto key = device_key();
    if (!key) throw std::runtime_error("device key");
    auth.register_device(base64_encode(key->pub));
    c->signed_in.store(true);
  }

  std::filesystem::path game_folder(const std::string& id) const { return dir.path() / "games" / id; }

  // Installs the game into its folder as a finished job leaves it.
  void install(const fake::SignedGame& g) {
    auto m = core::parse_manifest(g.manifest_bytes);
    ASSERT_TRUE(m) << m.error().display();
    ChunkTable chunks(g);
    NoProgress progress;
    core::CancelFlag cancel{false};
    auto done = core::install_manifest(game_folder(g.setup.game), *m, chunks, progress, cancel);
    ASSERT_TRUE(done) << done.error().display();
  }
};

}  // namespace ulvo::test
