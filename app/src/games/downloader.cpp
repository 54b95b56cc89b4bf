#include "games/downloader.hpp"

#include <algorithm>
#include <limits>

#include "api/request.hpp"
#include "auth/token.hpp"
#include "events.hpp"
#include "state.hpp"

namespace ulvo {
namespace {

using core::StoreError;
using core::StoreResult;

bool is_chunk_hash(std::string_view h) {
  return h.size() == 64 && std::all_of(h.begin(), h.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

// One read's share of the job's progress: live and fetched bytes always, and at most once per
// period per job (the sample time lives in the entry, so all the job's threads share it) a speed
// sample and a "download" event.
void account_read(Core& c, const std::string& id, std::uint64_t n) {
  std::optional<DownloadState> event;
  c.downloads.with([&](std::map<std::string, DownloadJob>& jobs) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return;  // the job was replaced meanwhile: nothing to move
    DownloadJob& job = it->second;
    job.live += n;
    job.fetched += n;
    const auto now = c.clock->steady_now();
    const double elapsed = now > job.sample_at ? std::chrono::duration<double>(now - job.sample_at).count() : 0.0;
    if (elapsed < std::chrono::duration<double>(kProgressPeriod).count()) return;
    const double sample = static_cast<double>(job.fetched - job.sample_bytes) / elapsed;
    job.avg_speed = job.avg_speed == 0.0 ? sample : 0.6 * job.avg_speed + 0.4 * sample;
    job.sample_at = now;
    job.sample_bytes = job.fetched;

    DownloadState& st = job.state;
    const std::uint64_t reached = job.base + job.live;  // may wrap only on nonsense counts
    const std::uint64_t shown = st.total_bytes == 0 ? reached : std::min(reached, st.total_bytes);
    st.done_bytes = std::max(st.done_bytes, shown);
    st.speed = job.avg_speed;
    if (job.avg_speed > 1.0 && st.stage == "fetching") {
      const std::uint64_t left = st.total_bytes > st.done_bytes ? st.total_bytes - st.done_bytes : 0;
      st.eta_s = static_cast<double>(left) / job.avg_speed;
    } else {
      st.eta_s.reset();
    }
    event = st;
  });
  if (event) emit_download(c, *event);
}

// The body of one try, taken read by read: each read waits for the limit, is counted, and may
// end the try for its size or for the stop flag.
class TryBody final : public BodySink {
 public:
  enum class Verdict { Reading, TooLarge, Stopped };

  TryBody(Core& c, const Pauses& pauses, const std::string& id, std::uint64_t zsize, const std::atomic<bool>& stop)
      : c_(c), pauses_(pauses), id_(id), zsize_(zsize), stop_(stop) {
    // Reserved for the size the manifest gives; a validated manifest keeps it below a few tens of
    // MiB, and a larger one only grows as bytes really arrive.
    bytes_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(zsize, 64ull << 20)));
  }

  bool take(std::string_view bytes) override {
    const std::uint64_t n = bytes.size();
    throttle(c_, pauses_, n, stop_);
    bytes_.append(bytes);
    got_ += n;
    account_read(c_, id_, n);
    if (got_ > zsize_ + kBodySlack) {
      verdict_ = Verdict::TooLarge;
      return false;
    }
    if (stop_.load()) {
      verdict_ = Verdict::Stopped;
      return false;
    }
    return true;
  }

  Verdict verdict() const { return verdict_; }
  std::uint64_t got() const { return got_; }
  std::string take_bytes() { return std::move(bytes_); }

 private:
  Core& c_;
  const Pauses& pauses_;
  const std::string& id_;
  const std::uint64_t zsize_;
  const std::atomic<bool>& stop_;
  std::string bytes_;
  std::uint64_t got_ = 0;
  Verdict verdict_ = Verdict::Reading;
};

std::string status_text(std::uint16_t status) { return std::to_string(status); }

}  // namespace

std::uint64_t rate_limit_wait(std::optional<std::string_view> header) {
  const auto secs = header ? parse_wait_seconds(*header) : std::nullopt;
  return secs ? std::min(*secs, kRateLimitWaitMax) : kRateLimitWaitDefault;
}

void take_back_live_bytes(Core& c, const std::string& game_id, std::uint64_t n) {
  c.downloads.with([&](std::map<std::string, DownloadJob>& jobs) {
    auto it = jobs.find(game_id);
    if (it == jobs.end()) return;
    it->second.live = it->second.live > n ? it->second.live - n : 0;
  });
}

StoreResult<std::string> fetch_chunk(const CoreRef& c, JobClient& client, const std::string& game_id,
                                     const core::Chunk& chunk, const std::atomic<bool>& stop) {
  if (!is_chunk_hash(chunk.hash)) return core::store_fail(StoreError::fetch_failed("bad chunk hash"));
  // The id went through the game-id check of the command that started the job.
  const std::string url = c->api.base + "/games/" + game_id + "/chunks/" + chunk.hash;
  const Pauses& pauses = *client.pauses;
  auto cancelled = [] { return core::store_fail(StoreError::cancelled()); };

  std::string failure;
  for (int attempt = 1; attempt <= kChunkTries; ++attempt) {
    if (stop.load()) return cancelled();
    if (attempt > 1) {
      pauses.sleep(attempt == 2 ? kSecondTryPause : kThirdTryPause, &stop);
      // A stop during the pause is answered now, not after one more request.
      if (stop.load()) return cancelled();
    }
    auto token = access_token_blocking(c);
    if (!token) return core::store_fail(StoreError::fetch_failed(token.error().message));

    TryBody body(*c, pauses, game_id, chunk.zsize, stop);
    const ChunkAnswer answer = client.transport->get(url, *token, stop, body);
    using End = ChunkAnswer::End;
    if (answer.end == End::Stopped) return cancelled();
    if (answer.end == End::NoAnswer) {
      failure = "connection problem";
      continue;
    }
    if (answer.status == 429) {
      const auto wait = std::chrono::seconds(rate_limit_wait(answer.retry_after));
      // The wait looks at the stop flag too: a pause asked for must not sit out 30 s.
      pauses.sleep(wait, &stop);
      if (stop.load()) return cancelled();
      failure = "rate limited";
      continue;
    }
    if (answer.status == 403 || answer.status == 404)
      return core::store_fail(StoreError::fetch_failed("the server said " + status_text(answer.status)));
    if (answer.status < 200 || answer.status > 299) {
      failure = "server answered " + status_text(answer.status);
      continue;
    }
    // A 2xx answer: its body went through `body`. The live bytes of an oversize or stopped try
    // stay, as the job is ending.
    if (body.verdict() == TryBody::Verdict::TooLarge)
      return core::store_fail(StoreError::fetch_failed("chunk larger than the manifest says"));
    if (body.verdict() == TryBody::Verdict::Stopped) return cancelled();
    take_back_live_bytes(*c, game_id, body.got());
    if (answer.end != End::Complete) {
      failure = "download interrupted";
      continue;
    }
    // The length is not compared here: the content store decodes and checks every chunk.
    return body.take_bytes();
  }
  return core::store_fail(StoreError::fetch_failed(failure));
}

JobChunkFetcher::JobChunkFetcher(CoreRef c, std::shared_ptr<JobClient> client, std::string game_id,
                                 std::shared_ptr<std::atomic<bool>> stop)
    : c_(std::move(c)), client_(std::move(client)), id_(std::move(game_id)), stop_(std::move(stop)) {}

StoreResult<std::string> JobChunkFetcher::fetch(const core::Chunk& chunk) {
  return fetch_chunk(c_, *client_, id_, chunk, *stop_);
}

std::unique_ptr<core::ChunkFetcher> job_chunk_fetcher(CoreRef c, std::shared_ptr<JobClient> client,
                                                      std::string game_id, std::shared_ptr<std::atomic<bool>> stop) {
  return std::make_unique<JobChunkFetcher>(std::move(c), std::move(client), std::move(game_id), std::move(stop));
}

}  // namespace ulvo
