// The chunk downloader: the retry-after rule as a table; its accounting against a scripted
// transport read by read; and its tries, pauses, stops and tokens against the fake service's
// chunk store over real HTTPS, scripted per hash and try.
#include "games/downloader.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <random>
#include <thread>

#include "app_core.hpp"
#include "base/base64.hpp"
#include "auth.hpp"
#include "base/json.hpp"
#include "chunks.hpp"
#include "commands/bodies.hpp"
#include "device.hpp"
#include "download_pauses.hpp"
#include "fake_app.hpp"
#include "games/downloader_http.hpp"
#include "games/job_state.hpp"
#include "key_store_env.hpp"
#include "service.hpp"
#include "signed_game.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

using namespace ulvo;
using namespace std::chrono_literals;
using core::StoreError;
using fake::ChunkTry;
using test::ClockPauses;

namespace {

const auto* const env = test::key_store_env();

constexpr const char* kGame = "game1";

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(gen());
  return s;
}

// An address on loopback where nothing listens: a port the system handed out, closed again.
std::string unused_port_base() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("no free port");
  return "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1";
}

std::string outcome(const core::StoreResult<std::string>& r) { return r ? "ok" : r.error().display(); }

TEST(RetryAfter, WaitTable) {
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t seconds;
  };
  const std::vector<Case> cases = {
      {"2", 2},
      {"0", 0},
      {"+7", 7},
      {"30", 30},
      {"31", 30},
      {"120", 30},
      {"18446744073709551615", 30},  // the largest 64-bit count
      {"18446744073709551616", 3},   // does not fit
      {std::nullopt, 3},
      {"", 3},
      {"soon", 3},
      {"1.5", 3},
      {"-1", 3},
      {"++1", 3},
      {"1 2", 3},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 3},
      {"\xD9\xA3", 3},  // an Arabic-Indic digit is no digit here
  };
  for (const auto& c : cases)
    EXPECT_EQ(rate_limit_wait(c.header), c.seconds) << (c.header ? std::string(*c.header) : "(absent)");
}

// ---- accounting, read by read ----------------------------------------------------------------

// Each try is a list of reads and how the answer ends; a hook runs before every read.
class ScriptedTransport final : public ChunkTransport {
 public:
  struct Try {
    std::vector<std::size_t> reads;
    ChunkAnswer::End end = ChunkAnswer::End::Complete;
    std::uint16_t status = 200;
  };
  ChunkAnswer get(const std::string&, const Secret&, const std::atomic<bool>&, BodySink& sink) override {
    Try t = tries.empty() ? Try{} : tries.front();
    if (!tries.empty()) tries.pop_front();
    ++calls;
    for (std::size_t n : t.reads) {
      if (before_read) before_read();
      if (!sink.take(std::string(n, 'z'))) return {ChunkAnswer::End::Refused, t.status, {}};
    }
    return {t.end, t.status, {}};
  }
  std::deque<Try> tries;
  std::function<void()> before_read;
  int calls = 0;
};

class Accounting : public ::testing::Test {
 protected:
  void SetUp() override {
    // A token that lasts: no request reaches any server here.
    auto s = c->session.try_lock();
    ASSERT_TRUE(s);
    (*s)->token = Secret(std::string_view("tok-held"));
    (*s)->token_expiry = clock->steady_now() + 24h;
  }
  void add_entry(std::string stage, std::uint64_t total) {
    DownloadJob job;
    job.state.id = kGame;
    job.state.stage = std::move(stage);
    job.state.total_bytes = total;
    job.sample_at = clock->steady_now();
    c->downloads.with([&](auto& d) { d[kGame] = std::move(job); });
  }
  DownloadJob entry() const {
    return c->downloads.with([](const auto& d) { return d.at(kGame); });
  }
  std::vector<json::Value> events() const {
    std::vector<json::Value> out;
    app->drain();
    for (const auto& e : app->events())
      if (e.name == "download") out.push_back(json::parse_free(e.payload).value());
    return out;
  }
  core::StoreResult<std::string> fetch(std::uint64_t zsize) {
    core::Chunk chunk{std::string(64, 'a'), 0, zsize, zsize};
    return fetch_chunk(c, client, kGame, chunk, stop);
  }

  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CoreRef c = Core::create(CoreParts{.app = app, .api = Api{"https://127.0.0.1:1/v1", nullptr}, .clock = clock});
  std::shared_ptr<ClockPauses> pauses = std::make_shared<ClockPauses>(clock);
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  JobClient client{transport, pauses};
  std::atomic<bool> stop{false};
};

TEST_F(Accounting, SpeedSamplesAndEventsKeepToTheQuarterSecond) {
  add_entry("fetching", 10 * 65536);
  transport->tries = {{std::vector<std::size_t>(10, 65536)}};
  int read = 0;
  // Three reads 100 ms apart, then reads 200 ms apart.
  transport->before_read = [&] { clock->advance(++read <= 3 ? 100ms : 200ms); };
  ASSERT_EQ(outcome(fetch(10 * 65536)), "ok");

  const auto ev = events();
  // Samples at reads 3 (0.3 s), 5, 7 and 9 (0.4 s each): one event each.
  ASSERT_EQ(ev.size(), 4u);
  const double first = 3 * 65536 / 0.3, slower = 2 * 65536 / 0.4;
  EXPECT_DOUBLE_EQ(ev[0]["speed"].get<double>(), first) << "the first sample becomes the speed";
  EXPECT_DOUBLE_EQ(ev[1]["speed"].get<double>(), 0.6 * first + 0.4 * slower);
  EXPECT_EQ(ev[0]["done_bytes"], 3 * 65536);
  EXPECT_EQ(ev[3]["done_bytes"], 9 * 65536);
  EXPECT_DOUBLE_EQ(ev[0]["eta_s"].get<double>(), 7 * 65536 / first);
  EXPECT_EQ(ev[0]["id"], kGame);

  const DownloadJob j = entry();
  EXPECT_EQ(j.fetched, 10u * 65536);
  EXPECT_EQ(j.live, 0u) << "a finished download's bytes leave the live count";
}

TEST_F(Accounting, ABrokenTryGivesItsLiveBytesBackAndTheShownCountNeverFalls) {
  add_entry("fetching", 100'000);
  transport->tries = {{{20'000, 20'000}, ChunkAnswer::End::Broken}, {{50'000, 50'000}}};
  std::vector<std::uint64_t> live_before_reads;
  transport->before_read = [&] {
    clock->advance(300ms);
    live_before_reads.push_back(entry().live);
  };
  ASSERT_EQ(outcome(fetch(100'000)), "ok");
  EXPECT_EQ(live_before_reads, (std::vector<std::uint64_t>{0, 20'000, 0, 50'000}));
  EXPECT_EQ(pauses->waits(), (std::vector<std::chrono::milliseconds>{600ms}));
  EXPECT_EQ(entry().fetched, 140'000u);
  std::uint64_t last = 0;
  for (const auto& e : events()) {
    const auto done = e["done_bytes"].get<std::uint64_t>();
    EXPECT_GE(done, last);
    EXPECT_LE(done, 100'000u);
    last = done;
  }
  EXPECT_EQ(last, 100'000u);
}

TEST_F(Accounting, NoRemainingTimeOutsideFetchingOrWithoutSpeed) {
  add_entry("installing", 65536);
  transport->tries = {{{65536}}};
  transport->before_read = [&] { clock->advance(1s); };
  ASSERT_EQ(outcome(fetch(65536)), "ok");
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0]["eta_s"].is_null());

  // Under one byte a second: no remaining time even while fetching.
  add_entry("fetching", 65536);
  transport->tries = {{{1}}};
  transport->before_read = [&] { clock->advance(2s); };
  ASSERT_EQ(outcome(fetch(65536)), "ok");
  ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_DOUBLE_EQ(ev[1]["speed"].get<double>(), 0.5);
  EXPECT_TRUE(ev[1]["eta_s"].is_null());
}

TEST_F(Accounting, WithoutAnEntryReadsCountNothingAndTheFetchGoesOn) {
  transport->tries = {{{1000, 1000}}};
  transport->before_read = [&] { clock->advance(1s); };
  auto r = fetch(2000);
  ASSERT_EQ(outcome(r), "ok");
  EXPECT_EQ(r->size(), 2000u);
  EXPECT_TRUE(events().empty());
  take_back_live_bytes(*c, kGame, 5);  // no entry: nothing happens
  EXPECT_TRUE(c->downloads.copy().empty());
}

TEST_F(Accounting, StopAfterAReadCancelsWithThatReadCounted) {
  add_entry("fetching", 200'000);
  transport->tries = {{{10'000, 10'000, 10'000}}};
  int read = 0;
  transport->before_read = [&] {
    if (++read == 2) stop = true;
  };
  EXPECT_EQ(fetch(200'000).error(), StoreError::cancelled());
  EXPECT_EQ(entry().live, 20'000u) << "the read that saw the stop is counted; an ending job keeps its live bytes";
}

// ---- over HTTPS against the chunk store ------------------------------------------------------

class Downloader : public ::testing::Test {
 protected:
  void SetUp() override {
    key = device_key().value();
    auth.register_device(base64_encode(key.pub));
    store.check_tokens([this](const std::string& t) { return auth.token_device(t).has_value(); });
  }
  core::Chunk chunk(std::size_t size = 200'000) { return store.put_content(noise(size, ++seed)); }
  core::StoreResult<std::string> fetch(const core::Chunk& ch) { return fetch_chunk(c, client, kGame, ch, stop); }
  std::size_t requests() const { return store.requests().size(); }

  test::TempDir data;
  test::ScopedEnv local{"LOCALAPPDATA", data.path().c_str()};
  fake::FakeService fake;
  fake::FakeAuth auth{fake};
  fake::ChunkStore store{fake};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CoreRef c = fake::test_core(fake, CoreParts{.clock = clock});
  std::shared_ptr<ClockPauses> pauses = std::make_shared<ClockPauses>(clock);
  // A short stall bound, so that the stall cases end soon.
  JobClient client{curl_chunk_transport(c->api.client, 2s), pauses};
  std::atomic<bool> stop{false};
  DeviceKey key;
  unsigned seed = 0;
};

TEST_F(Downloader, TriesPausesAndFailuresByStatus) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::vector<ChunkTry> tries;
    std::string want;  // "ok" or the error's display text
    std::size_t requests;
    std::vector<ms> pauses;
    std::size_t extra = 0;  // bytes past zsize in the answer
  };
  const auto limited = [](std::optional<std::string> h) { return ChunkTry::rate_limited(std::move(h)); };
  const auto status = ChunkTry::status_only;
  const std::vector<Case> cases = {
      {"plain", {}, "ok", 1, {}},
      {"404 is final", {status(404)}, "fetch failed: the server said 404", 1, {}},
      {"403 is final", {status(403)}, "fetch failed: the server said 403", 1, {}},
      {"503 three times", {status(503), status(503), status(503)}, "fetch failed: server answered 503", 3,
       {600ms, 2500ms}},
      {"500 then the chunk", {status(500)}, "ok", 2, {600ms}},
      {"429 with 120", {limited("120")}, "ok", 2, {30s, 600ms}},
      {"429 with 2", {limited("2")}, "ok", 2, {2s, 600ms}},
      {"429 with 0", {limited("0")}, "ok", 2, {0ms, 600ms}},
      {"429 with a word", {limited("later")}, "ok", 2, {3s, 600ms}},
      {"429 with 1.5", {limited("1.5")}, "ok", 2, {3s, 600ms}},
      {"429 with a date", {limited("Wed, 21 Oct 2026 07:28:00 GMT")}, "ok", 2, {3s, 600ms}},
      {"429 without the header", {limited(std::nullopt)}, "ok", 2, {3s, 600ms}},
      {"429 three times", {limited("1"), limited("1"), limited("1")}, "fetch failed: rate limited", 3,
       {1s, 600ms, 1s, 2500ms, 1s}},
      {"cut after 40000 bytes", {ChunkTry::cut(40'000)}, "ok", 2, {600ms}},
      {"cut three times", {ChunkTry::cut(40'000), ChunkTry::cut(40'000), ChunkTry::cut(40'000)},
       "fetch failed: download interrupted", 3, {600ms, 2500ms}},
      {"zsize + 1024 bytes pass", {ChunkTry::padded(1024)}, "ok", 1, {}, 1024},
      {"zsize + 1025 bytes are refused", {ChunkTry::padded(1025)}, "fetch failed: chunk larger than the manifest says",
       1, {}},
      // The stall bound (2 s here) ends a try that waits for its answer or for more bytes,
      // but not a slow transfer that takes longer than it in all. The server's stalls are long
      // (the client gives up long before) so that a loaded machine cannot blur the two.
      {"a stalled answer", {ChunkTry::delayed(10s)}, "ok", 2, {600ms}},
      {"a stall mid-body", {ChunkTry::paced(40'000, 10s)}, "ok", 2, {600ms}},
      {"slow but steady", {ChunkTry::paced(20'000, 300ms)}, "ok", 1, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const core::Chunk ch = chunk();
    store.script(ch.hash, k.tries);
    const std::size_t before = pauses->waits().size();
    auto r = fetch(ch);
    ASSERT_EQ(outcome(r), k.want);
    EXPECT_EQ(store.tries(ch.hash), k.requests);
    auto w = pauses->waits();
    EXPECT_EQ(std::vector<ms>(w.begin() + static_cast<std::ptrdiff_t>(before), w.end()), k.pauses);
    if (r) {
      EXPECT_EQ(r->size(), ch.zsize + k.extra);
      if (k.extra == 0) {
        EXPECT_TRUE(core::decode_chunk(*r, ch));
      }
    }
  }
  // Every request carried the id, the hash and a token the service issued.
  for (const auto& q : store.requests()) {
    EXPECT_EQ(q.game, kGame);
    EXPECT_TRUE(q.bearer && auth.token_device(*q.bearer));
  }
  // A body shorter than the manifest says comes back as it is: the content store judges it.
  core::Chunk longer = chunk();
  longer.zsize += 5000;
  auto r = fetch(longer);
  ASSERT_EQ(outcome(r), "ok");
  EXPECT_EQ(r->size(), longer.zsize - 5000);
}

TEST_F(Downloader, ConnectionsAreKeptForTheNextChunk) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(outcome(fetch(chunk())), "ok");
  const auto q = store.requests();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[1].remote_port, q[0].remote_port);
  EXPECT_EQ(q[2].remote_port, q[0].remote_port);
  // The shared client's settings: its user agent, and nothing of a form or a body.
  for (const auto& seen : fake.log()) {
    if (seen.path.find("/chunks/") == std::string::npos) continue;
    EXPECT_EQ(seen.header("user-agent"), "ULVO/0.1.0");
    EXPECT_EQ(seen.method, "GET");
    EXPECT_TRUE(seen.body.empty());
  }
}

TEST_F(Downloader, ABadHashSendsNothing) {
  core::Chunk ch = chunk();
  for (std::string bad : {ch.hash.substr(1), ch.hash + "0", std::string(64, 'A'), ch.hash.substr(0, 63) + "g"}) {
    core::Chunk b = ch;
    b.hash = bad;
    EXPECT_EQ(fetch(b).error(), StoreError::fetch_failed("bad chunk hash")) << bad;
  }
  EXPECT_EQ(requests(), 0u);
  EXPECT_TRUE(fake.log().empty()) << "not even a token was fetched";
}

TEST_F(Downloader, NoServerIsAConnectionProblemTriedThreeTimes) {
  CoreRef d = Core::create(CoreParts{.api = fake::test_api(unused_port_base()), .clock = clock});
  {
    auto s = d->session.try_lock();
    ASSERT_TRUE(s);
    (*s)->token = Secret(std::string_view("tok-held"));
    (*s)->token_expiry = clock->steady_now() + 24h;
  }
  JobClient dc{curl_chunk_transport(d->api.client, 1s), pauses};
  EXPECT_EQ(outcome(fetch_chunk(d, dc, kGame, chunk(), stop)), "fetch failed: connection problem");
  EXPECT_EQ(pauses->waits(), (std::vector<std::chrono::milliseconds>{600ms, 2500ms}));
}

TEST_F(Downloader, AShortLivedTokenIsRenewedBetweenTries) {
  // 90 s of life: the first try's token has under 60 s left once the 30 s wait has passed.
  auth.set_expires_in(90);
  const core::Chunk ch = chunk();
  store.script(ch.hash, {ChunkTry::rate_limited("30")});
  ASSERT_EQ(outcome(fetch(ch)), "ok");
  const auto q = store.requests();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].bearer, "tok-1");
  EXPECT_EQ(q[1].bearer, "tok-2");
  EXPECT_EQ(auth.tokens().size(), 2u);
}

TEST_F(Downloader, ATokenFailureEndsTheFetchAtOnce) {
  auth.remove_device(base64_encode(key.pub));
  EXPECT_EQ(fetch(chunk()).error(), StoreError::fetch_failed("This device is not known."));
  EXPECT_EQ(requests(), 0u);
  EXPECT_TRUE(pauses->waits().empty());
}

class Stopping : public Downloader {
 protected:
  // The waits and the clock are real here: these are about how soon a stop is seen.
  Stopping() {
    c = fake::test_core(fake, CoreParts{});
    client = JobClient{curl_chunk_transport(c->api.client, 1s), real_pauses()};
  }
  // Runs the fetch on a thread of its own, raises the stop once `ready` holds, and gives the
  // fetch's outcome, or "hung" when it did not end within the deadline.
  std::string fetch_and_stop(const core::Chunk& ch, const std::function<bool()>& ready) {
    auto done = std::async(std::launch::async, [&] { return outcome(fetch(ch)); });
    test::wait_until(ready, 20s);
    stop = true;
    // Far shorter than what the fetch would take unstopped (minutes).
    if (done.wait_for(10s) != std::future_status::ready) {
      store.hold(false);
      done.wait();
      return "hung";
    }
    return done.get();
  }
};

TEST_F(Stopping, WhileThrottledEndsTheFetch) {
  c->settings.with([](Settings& s) { s.speed = {true, 1, "KB/s"}; });  // 200 KB would take minutes
  const core::Chunk ch = chunk();
  EXPECT_EQ(fetch_and_stop(ch, [&] { return requests() == 1; }), "cancelled");
}

TEST_F(Stopping, DuringTheWaitAfterA429) {
  const core::Chunk ch = chunk();
  store.script(ch.hash, {ChunkTry::rate_limited("30")});
  EXPECT_EQ(fetch_and_stop(ch, [&] { return requests() == 1; }), "cancelled");
  EXPECT_EQ(store.tries(ch.hash), 1u);
}

TEST_F(Stopping, WhileTheAnswerIsAwaited) {
  const core::Chunk ch = chunk();
  store.hold(true);
  EXPECT_EQ(fetch_and_stop(ch, [&] { return store.waiting() == 1; }), "cancelled");
}

// ---- the fetcher inside an install -----------------------------------------------------------

class NullProgress final : public core::ProgressSink {
 public:
  void report(const core::Progress&) override {}
};

TEST_F(Downloader, SigningOutMidDownloadFailsTheInstallWithTheSignInMessage) {
  const auto game = fake::make_signed_game({.game = kGame, .name = "Test Game", .files = {{"game.exe", noise(8 * 65536, 7)}}});
  store.put_all(game.chunks);
  const core::Manifest m = core::parse_manifest(game.manifest_bytes).value();
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto fetcher = job_chunk_fetcher(c, std::make_shared<JobClient>(client), kGame, stop_flag);
  NullProgress progress;
  test::TempDir folder;

  // The first downloads are held in flight while the user signs out.
  store.hold(true);
  auto install = std::async(std::launch::async, [&] {
    return core::install_manifest(folder.path() / kGame, m, *fetcher, progress, *stop_flag);
  });
  test::wait_until([&] { return store.waiting() >= core::kMaxDownloadThreads; }, 20s);
  const bool all_held = store.waiting() == core::kMaxDownloadThreads;
  if (!all_held) store.hold(false);  // the install must end before the test does
  ASSERT_TRUE(all_held);
  auto out = c->runtime->block_on(sign_out(c));
  ASSERT_TRUE(out);
  store.hold(false);

  const auto r = install.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StoreError::fetch_failed("Sign in to continue."));
  // What the job tells the user of it: "{name} could not be downloaded: {message}".
  EXPECT_EQ(m.name + " could not be downloaded: " + app_error_from_store(r.error()).message,
            "Test Game could not be downloaded: Could not finish: fetch failed: Sign in to continue.");
  EXPECT_EQ(requests(), core::kMaxDownloadThreads) << "no chunk is asked for after the sign-out";
}

}  // namespace
