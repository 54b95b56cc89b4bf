// Core: the one shared state of the native side, one per process, shared by reference count with
// every command, task and thread. Each field has its own lock; locks nest only as the chunk
// downloader's `running` then `settings`, the library refresh's `needs_repair` then `downloads`
// and then `claims`, and `account_gate` before whatever an account's work stores, never the other
// way round.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "friends/picture.hpp"
#include "base/clock.hpp"
#include "friends/records.hpp"
#include "games/records.hpp"
#include "base/locked.hpp"
#include "platform/open_url.hpp"
#include "platform/shell.hpp"
#include "base/runtime.hpp"
#include "base/text_cache.hpp"
#include "session.hpp"
#include "settings.hpp"
#include "base/timings.hpp"

namespace ulvo {

// Awaited by finish_sign_in after each of its steps ("token", "me", "authenticator"), so that
// a test can hold a sign-in between two steps while something else runs.
using SignInPause = std::function<rt::Task<void>(std::string_view step)>;

// Called on an install job's thread once the job has found its pause raised and before it ends as
// paused, with the game's id, so that a test can act (a cancel) in that window.
using JobPausing = std::function<void(std::string_view id)>;

// Called on the thread doing a game's file work at named steps, with the game's id, so that a
// test can hold the work there or act in between: "paused" (a pausing job has sent "paused" but
// its entry does not show it yet), "verify" (a check's records are read), "uninstall" (the files
// of installed.json are deleted), "play" (the program is checked and open, not yet started),
// "checked" (a library refresh has looked at the game's files and not yet marked what it found).
using JobStep = std::function<void(std::string_view id, std::string_view step)>;

// An Ed25519 public key, as the content store's signature check takes it (core::PublicKey).
using ManifestKey = std::array<std::uint8_t, 32>;

struct RateBucket {
  double allowance = 0.0;  // bytes
  std::chrono::steady_clock::time_point last_refill{};
};

// The library's list files in the data folder are each read, changed and rewritten whole by
// threads and tasks that may meet (job ends, refreshes); each file's lock is held across its
// load, change and write, so that no writer loses another's entries. Held only for that file
// work, and never together with another lock.
struct ListFileLocks {
  std::mutex played;
  std::mutex history;
  std::mutex updates;
};

// The budget of Core.pictures: game art and profile pictures as data URLs, the least recently
// asked for going first. A few screens of art fit; a games list naming hundreds of 8 MiB
// pictures cannot make the program hold them all.
inline constexpr std::size_t kPictureCacheLimit = 64u << 20;

// What the set-up step hands over; every other field starts at its initial value.
struct CoreParts {
  std::shared_ptr<platform::AppHandle> app = nullptr;
  Api api = {};
  Settings settings = {};
  bool behind = false;
  std::shared_ptr<rt::Runtime> runtime = nullptr;        // default: a new runtime
  std::shared_ptr<const Clock> clock = nullptr;          // default: the system clock
  std::shared_ptr<const Machine> machine = nullptr;      // default: this machine
  std::shared_ptr<platform::UrlOpener> opener = nullptr; // default: xdg-open
  Timings timings = {};
  SignInPause sign_in_pause = nullptr;                   // default: none
  JobPausing job_pausing = nullptr;                      // default: none
  JobStep job_step = nullptr;                            // default: none
  std::optional<ManifestKey> manifest_key = std::nullopt;  // default: the build's key
};

struct Core {
  explicit Core(CoreParts parts);
  static std::shared_ptr<Core> create(CoreParts parts) { return std::make_shared<Core>(std::move(parts)); }

  // The runtime every task runs on, declared first so that it outlives the signals and locks
  // its tasks wait on.
  const std::shared_ptr<rt::Runtime> runtime;

  // Fields in the order of the application state's table.
  const std::shared_ptr<platform::AppHandle> app;
  const Api api;
  SettingsCell settings;
  AsyncLocked<Session> session;
  Locked<std::optional<std::vector<ApiGame>>> games_cache;
  Locked<RateBucket> rate_bucket;
  Locked<std::map<std::string, DownloadJob>> downloads;
  Locked<std::set<std::string>> running;
  Locked<std::set<std::string>> needs_repair;
  Locked<std::map<std::string, VerifyJob>> verify;
  // The games whose folder an install, verify or uninstall is working in (games/claim.hpp).
  Locked<ClaimBook> claims;
  // By game folder; a cache of files, so filled from const readers too (build_game_list).
  mutable Locked<std::map<std::filesystem::path, InstalledRecord>> installed_records;
  Locked<std::optional<FriendsResp>> friends;
  RefreshOrder friends_order;  // which refresh may replace `friends`
  Locked<TextCache> pictures{kPictureCacheLimit};
  Locked<std::shared_ptr<const Picture>> picked_avatar;
  // Held while a picked picture is decoded: one at a time, as each may take hundreds of MiB.
  std::mutex picture_work;
  rt::WakeSignal presence_wake;
  rt::WakeSignal friends_wake;
  rt::WakeSignal library_wake;  // nothing raises it in the program: the loop waits its full period
  FlagSlot services_stop;
  std::atomic<std::uint64_t> signin_gen{0};
  FlagSlot discord_cancel;
  const bool behind;
  std::atomic<bool> signed_in{false};
  // Orders what an account's work keeps and sends against sign-out's move of `signin_gen`
  // (auth/generation.hpp). Taken before any other lock, held only to store and send.
  mutable std::shared_mutex account_gate;
  ListFileLocks list_files;

  // Seams for time and machine facts.
  const std::shared_ptr<const Clock> clock;
  const std::shared_ptr<const Machine> machine;
  // Opens web addresses and folders with the desktop's handler.
  const std::shared_ptr<platform::UrlOpener> opener;
  const Timings timings;
  const SignInPause sign_in_pause;
  const JobPausing job_pausing;
  const JobStep job_step;
  // The key every game manifest must be signed with: the build's own, unless a benchmark of the
  // release build serves games signed with a key of its own.
  const std::optional<ManifestKey> manifest_key;
};

using CoreRef = std::shared_ptr<Core>;

}  // namespace ulvo
