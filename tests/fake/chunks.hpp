// The service's chunk store as a route on a FakeService: GET /games/{id}/chunks/{hash} answers
// the compressed bytes stored under the hash, or 404 for an unknown one. Each hash can be given a
// script of its tries (the first request of the hash is try 1): a status with its "retry-after",
// a body cut after N bytes, extra bytes past the stored ones, a delay before the answer. Tries
// past the script are answered plainly.
//
//   fake::ChunkStore store(fake);
//   core::Chunk c = store.put_content("some bytes");       // zstd-compressed, hashed
//   store.script(c.hash, {fake::ChunkTry::status(503), fake::ChunkTry::cut(40000)});
//
// With a token check set, a request whose bearer the check refuses gets 401 "signed_out".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service.hpp"
#include "ulvo/core/manifest.hpp"

namespace ulvo::fake {

struct ChunkTry {
  int status = 200;
  std::optional<std::string> retry_after;  // the header, when sent
  std::optional<std::size_t> cut_after;    // announce the whole body, send this much, drop
  std::size_t extra = 0;                   // bytes sent past the stored ones
  std::chrono::milliseconds delay{0};      // before the answer
  std::size_t pace_bytes = 0;              // sent in pieces this large, `pace` apart
  std::chrono::milliseconds pace{0};

  static ChunkTry status_only(int status) {
    ChunkTry t;
    t.status = status;
    return t;
  }
  static ChunkTry rate_limited(std::optional<std::string> retry_after) {
    ChunkTry t = status_only(429);
    t.retry_after = std::move(retry_after);
    return t;
  }
  static ChunkTry cut(std::size_t after) {
    ChunkTry t;
    t.cut_after = after;
    return t;
  }
  static ChunkTry padded(std::size_t extra) {
    ChunkTry t;
    t.extra = extra;
    return t;
  }
  static ChunkTry paced(std::size_t bytes, std::chrono::milliseconds pace) {
    ChunkTry t;
    t.pace_bytes = bytes;
    t.pace = pace;
    return t;
  }
  static ChunkTry delayed(std::chrono::milliseconds d) {
    ChunkTry t;
    t.delay = d;
    return t;
  }
};

// What the store saw of one request.
struct ChunkRequest {
  std::string game;
  std::string hash;
  std::optional<std::string> bearer;  // the token after "Bearer "
  int remote_port = 0;
};

class ChunkStore {
 public:
  explicit ChunkStore(FakeService& svc);
  ~ChunkStore();  // lets held requests go
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // Stores compressed bytes under a hash.
  void put(std::string hash, std::string compressed);
  // Stores every chunk of a map of hash to compressed bytes, such as a signed game's
  // (signed_game.hpp). Made after a FakeLibrary on the same service, the store takes over the
  // chunk route, so a published game's chunks come with scripted faults.
  void put_all(const std::map<std::string, std::string>& chunks);
  // Compresses the content with zstd, stores it under its SHA-256 and returns its chunk
  // (offset 0; the caller places it).
  core::Chunk put_content(const std::string& content);
  // Replaces the scripted tries of the hash, counted from the hash's next request.
  void script(const std::string& hash, std::vector<ChunkTry> tries);
  void check_tokens(std::function<bool(const std::string& token)> valid);
  // While held, requests wait before they are answered (their tokens already checked); a test
  // acts while downloads are in flight, then lets them go.
  void hold(bool on);
  std::size_t waiting() const;  // requests held now

  std::vector<ChunkRequest> requests() const;
  std::size_t tries(const std::string& hash) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ulvo::fake
