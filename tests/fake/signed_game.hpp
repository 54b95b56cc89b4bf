// Signed game versions made the way the service makes them: the files laid end to end and cut
// into zstd-compressed chunks, the manifest document listing both, and its detached Ed25519
// signature under the fixture key.
//
//   auto g = fake::make_signed_game({.game = "g1", .name = "Game One", .version = 2,
//                                    .files = {{"bin/game.exe", "MZ..."}, {"data/a.pak", "..."}}});
//   library.publish(g);                                   // GET /games/g1/manifest and chunks
//
// The fixture key exists only in the test programs. The dev build's manifest key setting
// (ULVO_MANIFEST_PUBLIC_KEY) is its public key, so that the program under test accepts what
// the fixture signs; a product build keeps its own key and accepts none of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ulvo::fake {

struct GameFileSpec {
  std::string path;  // "/"-separated, as the manifest lists it
  std::string bytes;
};

struct GameSpec {
  std::string game = {};
  std::string name = {};
  std::uint32_t version = 1;
  std::string exe = {};  // empty: the first file
  std::vector<std::string> args = {};
  std::vector<std::string> notes = {};
  std::string published = "2026-01-01T00:00:00Z";
  std::vector<GameFileSpec> files = {};
  std::size_t chunk_size = 64 * 1024;  // uncompressed bytes per chunk (the last may be shorter)
};

struct SignedGame {
  GameSpec setup;
  nlohmann::ordered_json manifest;  // the document, fields in the manifest's order
  std::string manifest_bytes;       // as served, and as signed
  std::string signature;            // the 64 raw bytes
  std::string signature_b64;        // standard padded base64, as the header carries it
  std::map<std::string, std::string> chunks;  // hash -> compressed bytes, as served

  // The summed compressed size of every chunk.
  std::uint64_t zsize() const;
};

SignedGame make_signed_game(GameSpec setup);

// A detached signature of the message under the fixture key (64 raw bytes), for tests that
// change a manifest after it was made.
std::string fixture_sign(std::string_view message);
// The fixture key's public half, standard padded base64.
std::string fixture_public_key();

std::string sha256_hex(std::string_view bytes);
std::string base64(std::string_view bytes);

}  // namespace ulvo::fake
