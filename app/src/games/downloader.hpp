// The chunk downloader: the ChunkFetcher an install, update or repair job hands the content
// store. Each chunk is fetched in at most three tries over the job's own blocking connections,
// with the server's refusals and rate limits answered here (no client-wide cool-down), every read
// passing the speed limit, and the job's entry in Core.downloads kept moving while bytes arrive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "games/speed_limit.hpp"
#include "ulvo/core/install.hpp"

namespace ulvo {

struct Core;
using CoreRef = std::shared_ptr<Core>;

inline constexpr int kChunkTries = 3;
// The pauses before the second and the third try.
inline constexpr std::chrono::milliseconds kSecondTryPause{600};
inline constexpr std::chrono::milliseconds kThirdTryPause{2'500};
// After a 429: the server's "retry-after" seconds, at most 30; 3 s when it gives none we read.
inline constexpr std::uint64_t kRateLimitWaitMax = 30;
inline constexpr std::uint64_t kRateLimitWaitDefault = 3;
// A read hands the limiter at most this many bytes.
inline constexpr std::size_t kReadSize = 65'536;
// A body may run this far past the manifest's compressed size (framing slack); beyond, it is
// refused outright.
inline constexpr std::uint64_t kBodySlack = 1'024;
// The progress period per job: at most one speed sample and one "download" event in it.
inline constexpr std::chrono::milliseconds kProgressPeriod{250};

// Seconds to wait after a 429 whose "retry-after" header is `header` (none when absent): a whole
// number of seconds (visible ASCII digits after at most one "+", fitting 64 bits), capped at 30;
// a missing, empty or other value (a date, a fraction, an overflow) gives 3.
std::uint64_t rate_limit_wait(std::optional<std::string_view> header);

// Receives the body of a 2xx answer as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // One read of at most kReadSize bytes; false ends the transfer at once.
  virtual bool take(std::string_view bytes) = 0;
};

// How one GET ended.
struct ChunkAnswer {
  enum class End {
    NoAnswer,  // not built, not sent, or no answer (connection, TLS, time-out before an answer)
    Complete,  // the whole answer arrived
    Broken,    // an answer came, but its body failed or stalled while being read
    Refused,   // the sink ended it
    Stopped,   // the stop flag was seen while waiting
  };
  End end = End::NoAnswer;
  std::uint16_t status = 0;                 // of the final answer; 0 without one
  std::optional<std::string> retry_after;   // its "retry-after" header
};

// One blocking GET over a connection that the calling thread keeps for its next chunk. Called
// from several download threads at once.
class ChunkTransport {
 public:
  virtual ~ChunkTransport() = default;
  // GET `url` with "authorization: Bearer {token}" and no body. The body of a 2xx answer goes to
  // `sink`; that of any other answer is dropped. Looks at `stop` while it waits.
  virtual ChunkAnswer get(const std::string& url, const Secret& token, const std::atomic<bool>& stop,
                          BodySink& sink) = 0;
};

// The job's blocking HTTP client: the transfers and the waits between them.
struct JobClient {
  std::shared_ptr<ChunkTransport> transport;
  std::shared_ptr<const Pauses> pauses = real_pauses();
};

// Fetches one chunk's compressed bytes as received, in up to three tries; the errors are
// Cancelled (the stop flag) and FetchFailed with a lower-case text. Blocks on the calling thread.
core::StoreResult<std::string> fetch_chunk(const CoreRef& c, JobClient& client, const std::string& game_id,
                                           const core::Chunk& chunk, const std::atomic<bool>& stop);

// Lowers the entry's live bytes by n (to 0 at least); nothing without an entry; no event.
void take_back_live_bytes(Core& c, const std::string& game_id, std::uint64_t n);

// The fetcher of one job: every fetch is fetch_chunk with the job's Core, client, game and stop
// flag. Keeps no state of its own, so the content store may call it from any number of threads.
class JobChunkFetcher final : public core::ChunkFetcher {
 public:
  JobChunkFetcher(CoreRef c, std::shared_ptr<JobClient> client, std::string game_id,
                  std::shared_ptr<std::atomic<bool>> stop);
  core::StoreResult<std::string> fetch(const core::Chunk& chunk) override;

 private:
  CoreRef c_;
  std::shared_ptr<JobClient> client_;
  std::string id_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

std::unique_ptr<core::ChunkFetcher> job_chunk_fetcher(CoreRef c, std::shared_ptr<JobClient> client,
                                                      std::string game_id, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace ulvo
