// The chunk downloader's HTTP side: blocking libcurl transfers with the shared client's settings
// (roots, TLS checks, proxy rules, user agent, connect time-out), one easy handle per download
// in flight, kept with its connection for the next chunk.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.hpp"
#include "games/downloader.hpp"

namespace ulvo {

class HttpClient;

// No byte for this long fails a try. It bounds a stall, never the whole transfer: under a low
// speed limit a large chunk may rightly take longer than any fixed time-out.
inline constexpr std::chrono::seconds kChunkStall{300};

// Transfers with `settings`' set-up; `stall` as above (tests shorten it).
std::shared_ptr<ChunkTransport> curl_chunk_transport(std::shared_ptr<const HttpClient> settings,
                                                     std::chrono::milliseconds stall = kChunkStall);

// A job's client: transfers with the settings of Core.api's shared client, the real pauses.
std::shared_ptr<JobClient> make_job_client(const Core& c);

}  // namespace ulvo
