/*
 * Serves stored chunks and bends single answers by a script kept per hash. The test fills the
 * tables while the route's handler reads them, both under one mutex. The handler records a request
 * and claims its scripted try, then checks the token, waits at the gate that hold() closes, and
 * builds the answer last.
 */
#include "chunks.hpp"

#include <zstd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "signed_game.hpp"

namespace ulvo::fake {

// Shared with the route's handler, which keeps its own shared_ptr, so a request that arrives after
// the store is gone still finds a live mutex and tables.
struct ChunkStore::State {
  mutable std::mutex m;
  std::map<std::string, std::string> chunks;
  std::map<std::string, std::vector<ChunkTry>> scripts;  // the tries still to come, in order
  std::map<std::string, std::size_t> tries;
  std::vector<ChunkRequest> requests;
  std::function<bool(const std::string&)> valid_token;
  std::condition_variable cv;
  bool held = false;
  std::size_t waiting = 0;
};

ChunkStore::ChunkStore(FakeService& svc) : state_(std::make_shared<State>()) {
  auto st = state_;
  svc.route("GET", "/games/([^/]+)/chunks/([^/]+)", [st](const Request& req, const std::smatch& m, FakeService&) {
    ChunkRequest seen{m[1].str(), m[2].str(), std::nullopt, req.remote_port};
    if (auto auth = req.header("authorization"); auth && auth->starts_with("Bearer ")) seen.bearer = auth->substr(7);
    std::function<bool(const std::string&)> valid;
    std::optional<ChunkTry> plan;
    std::optional<std::string> body;
    {
      std::lock_guard l(st->m);
      // Recorded before the token check, so a refused request counts as a try and uses up a script
      // step: with a script of 503 then a cut, a 401 on the first request leaves the cut for the
      // second.
      st->requests.push_back(seen);
      ++st->tries[seen.hash];
      if (auto s = st->scripts.find(seen.hash); s != st->scripts.end() && !s->second.empty()) {
        plan = s->second.front();
        s->second.erase(s->second.begin());
      }
      if (auto c = st->chunks.find(seen.hash); c != st->chunks.end()) body = c->second;
      valid = st->valid_token;
    }
    if (valid && !(seen.bearer && valid(*seen.bearer))) return Answer::error(401, "signed_out", "Sign in to continue.");
    {
      std::unique_lock l(st->m);
      ++st->waiting;
      // The wait gives up the mutex, so hold() and waiting() still work meanwhile. When the gate
      // is open, the count rises and falls under one lock and nobody sees it.
      st->cv.wait(l, [&] { return !st->held; });
      --st->waiting;
    }
    const ChunkTry t = plan.value_or(ChunkTry{});
    Answer a;
    if (t.status != 200) {
      a = Answer::error(t.status, "scripted", "A scripted answer.");
      if (t.retry_after) a.headers.emplace_back("retry-after", *t.retry_after);
    } else if (!body) {
      a = Answer::error(404, "not_found", "No such chunk.");
    } else {
      // Stored "abc" with extra 2 goes out as "abcxx".
      a = Answer::text(200, *body + std::string(t.extra, 'x'), "application/octet-stream");
      a.cut_after = t.cut_after;
      a.pace_bytes = t.pace_bytes;
      a.pace = t.pace;
    }
    a.delay = t.delay;
    return a;
  });
}

// Without this, held would stay true in the shared state and the waiting handlers would never
// wake.
ChunkStore::~ChunkStore() { hold(false); }

void ChunkStore::hold(bool on) {
  {
    std::lock_guard l(state_->m);
    state_->held = on;
  }
  state_->cv.notify_all();
}

std::size_t ChunkStore::waiting() const {
  std::lock_guard l(state_->m);
  return state_->waiting;
}

void ChunkStore::put(std::string hash, std::string compressed) {
  std::lock_guard l(state_->m);
  state_->chunks[std::move(hash)] = std::move(compressed);
}

void ChunkStore::put_all(const std::map<std::string, std::string>& chunks) {
  std::lock_guard l(state_->m);
  for (const auto& [hash, z] : chunks) state_->chunks[hash] = z;
}

core::Chunk ChunkStore::put_content(const std::string& content) {
  // The bound is zstd's worst case, so the buffer cannot be too small; it is cut to the real size
  // afterwards.
  std::string z(ZSTD_compressBound(content.size()), '\0');
  const std::size_t n = ZSTD_compress(z.data(), z.size(), content.data(), content.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  z.resize(n);
  // The hash and first size are of the plain content, the last size of the compressed bytes, read
  // before z is moved away.
  core::Chunk c{sha256_hex(content), 0, content.size(), z.size()};
  put(c.hash, std::move(z));
  return c;
}

void ChunkStore::script(const std::string& hash, std::vector<ChunkTry> tries) {
  std::lock_guard l(state_->m);
  state_->scripts[hash] = std::move(tries);
}

void ChunkStore::check_tokens(std::function<bool(const std::string&)> valid) {
  std::lock_guard l(state_->m);
  state_->valid_token = std::move(valid);
}

std::vector<ChunkRequest> ChunkStore::requests() const {
  std::lock_guard l(state_->m);
  return state_->requests;
}

std::size_t ChunkStore::tries(const std::string& hash) const {
  std::lock_guard l(state_->m);
  auto it = state_->tries.find(hash);
  return it == state_->tries.end() ? 0 : it->second;
}

}  // namespace ulvo::fake
