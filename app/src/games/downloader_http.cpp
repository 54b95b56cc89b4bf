#include "games/downloader_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "api/http.hpp"
#include "state.hpp"

namespace ulvo {
namespace {

// The body of an answer outside 2xx is only read this far (it is dropped anyway); a longer one
// ends the transfer, which still knows the status.
constexpr std::size_t kErrorBodyLimit = 65'536;

struct Easy {
  CURL* h = nullptr;
  explicit Easy(CURL* handle) : h(handle) {}
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() { curl_easy_cleanup(h); }
};

// The header list of one transfer. Its line holds the token: wiped before it is freed.
struct BearerHeader {
  curl_slist* list = nullptr;
  explicit BearerHeader(const Secret& token) {
    Secret line(std::string_view("authorization: Bearer "));
    line.append(token.view());
    line.append(std::string_view("\0", 1));
    list = curl_slist_append(nullptr, reinterpret_cast<const char*>(line.data()));
  }
  BearerHeader(const BearerHeader&) = delete;
  BearerHeader& operator=(const BearerHeader&) = delete;
  ~BearerHeader() {
    if (list && list->data) wipe(list->data, std::char_traits<char>::length(list->data));
    curl_slist_free_all(list);
  }
};

using Steady = std::chrono::steady_clock;

struct Transfer {
  CURL* h = nullptr;
  BodySink* sink = nullptr;
  const std::atomic<bool>* stop = nullptr;
  std::chrono::milliseconds stall{0};
  Steady::time_point last_byte = Steady::now();
  curl_off_t seen = 0;   // body bytes libcurl had received at the last look
  bool status_known = false;
  bool success = false;  // a 2xx answer: its body goes to the sink
  std::size_t dropped = 0;
  bool refused = false;
  bool stopped = false;
};

// libcurl hands over at most CURLOPT_BUFFERSIZE bytes (one read) per call; anything longer
// would still reach the sink in reads of at most kReadSize.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->status_known) {
    long code = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
    t->success = code >= 200 && code <= 299;
    t->status_known = true;
  }
  if (!t->success) {
    t->dropped += n;
    return t->dropped > kErrorBodyLimit ? 0 : n;
  }
  for (std::size_t at = 0; at < n; at += kReadSize) {
    if (!t->sink->take(std::string_view(data + at, std::min(kReadSize, n - at)))) {
      t->refused = true;
      return 0;
    }
  }
  // The time the sink held the read (the speed limit's waits) is ours, not the server's.
  t->last_byte = Steady::now();
  return n;
}

// Called by libcurl often while bytes flow and about once a second while none do, also before
// the answer. A stop ends the transfer, and so does a stretch without a byte longer than the
// stall bound: a stalled server, not a slow transfer, fails the try.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop->load()) {
    t->stopped = true;
    return 1;
  }
  const auto now = Steady::now();
  if (dlnow != t->seen) {
    t->seen = dlnow;
    t->last_byte = now;
  } else if (now - t->last_byte > t->stall) {
    return 1;
  }
  return 0;
}

class CurlChunkTransport final : public ChunkTransport {
 public:
  CurlChunkTransport(std::shared_ptr<const HttpClient> settings, std::chrono::milliseconds stall)
      : settings_(std::move(settings)), stall_(stall) {}

  ChunkAnswer get(const std::string& url, const Secret& token, const std::atomic<bool>& stop,
                  BodySink& sink) override {
    ChunkAnswer out;
    // A token that would end its header line is not sent: the request is not built.
    if (!header_safe(token.view())) return out;
    auto easy = take_handle();
    if (!easy) return out;
    out = transfer(easy->h, url, token, stop, sink);
    give_back(std::move(easy));
    return out;
  }

 private:
  ChunkAnswer transfer(CURL* h, const std::string& url, const Secret& token, const std::atomic<bool>& stop,
                       BodySink& sink) const {
    ChunkAnswer out;
    BearerHeader headers(token);
    if (!headers.list) return out;
    Transfer t{.h = h, .sink = &sink, .stop = &stop, .stall = stall_};
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) {
      if (ok && curl_easy_setopt(h, opt, value) != CURLE_OK) ok = false;
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTPHEADER, headers.list);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, &t);
    if (!ok) return out;

    const CURLcode rc = curl_easy_perform(h);
    // The list dies with this call: the handle must not keep pointing at it.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    out.status = static_cast<std::uint16_t>(std::clamp<long>(code, 0, 999));
    if (curl_header* hd = nullptr;
        out.status != 0 && curl_easy_header(h, "retry-after", 0, CURLH_HEADER, -1, &hd) == CURLHE_OK && hd)
      out.retry_after = std::string(hd->value);
    using End = ChunkAnswer::End;
    if (t.refused) {
      out.end = End::Refused;
    } else if (t.stopped) {
      out.end = End::Stopped;
    } else if (rc == CURLE_OK) {
      out.end = End::Complete;
    } else {
      out.end = out.status != 0 ? End::Broken : End::NoAnswer;
    }
    return out;
  }

  std::unique_ptr<Easy> take_handle() {
    {
      std::lock_guard l(m_);
      if (!idle_.empty()) {
        auto e = std::move(idle_.back());
        idle_.pop_back();
        return e;
      }
    }
    CURL* h = curl_easy_init();
    if (!h) return nullptr;
    auto e = std::make_unique<Easy>(h);
    // The shared client's settings, but no whole-transfer time-out: the stall bound set per
    // transfer ends a try instead. One read is at most 64 KiB, the limiter's step.
    if (!apply_http_config(h, settings_->config()) || curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kReadSize)) != CURLE_OK)
      return nullptr;
    return e;
  }

  void give_back(std::unique_ptr<Easy> e) {
    std::lock_guard l(m_);
    idle_.push_back(std::move(e));
  }

  const std::shared_ptr<const HttpClient> settings_;
  const std::chrono::milliseconds stall_;
  std::mutex m_;
  // Handles between two downloads, each with its open connection: at most one per download
  // thread, as a thread gives its handle back before it takes one again.
  std::vector<std::unique_ptr<Easy>> idle_;
};

}  // namespace

std::shared_ptr<ChunkTransport> curl_chunk_transport(std::shared_ptr<const HttpClient> settings,
                                                     std::chrono::milliseconds stall) {
  return std::make_shared<CurlChunkTransport>(std::move(settings), stall);
}

std::shared_ptr<JobClient> make_job_client(const Core& c) {
  auto client = std::make_shared<JobClient>();
  client->transport = curl_chunk_transport(c.api.client);
  return client;
}

}  // namespace ulvo
