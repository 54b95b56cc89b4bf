/*
 * Hashes are taken over uncompressed bytes, each chunk is compressed on its own, and the signature
 * covers the exact text dumped from the finished manifest. make_signed_game drives the hashing,
 * compression and signing helpers in that order and keeps every product in one SignedGame. Signing
 * and the exported public key share one key pair derived from a constant seed, so they match in
 * every run.
 */
#include "signed_game.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <zstd.h>

#include <array>
#include <stdexcept>

namespace ulvo::fake {
namespace {

// The fixture key's seed. Test data, never a secret: it signs nothing outside the tests.
constexpr std::array<unsigned char, 32> kFixtureSeed = {
    'U', 'L', 'V', 'O', ' ', 't', 'e', 's', 't', ' ', 'm', 'a', 'n', 'i', 'f', 'e',
    's', 't', ' ', 'k', 'e', 'y', ' ', 'o', 'n', 'l', 'y', ' ', '0', '0', '0', '1'};

struct KeyPair {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
};

// The static is built on the first call, and C++ makes that initialisation thread-safe.
// sodium_init returns 1 when the library is already set up, so only a negative result is an error.
const KeyPair& fixture_key() {
  static const KeyPair key = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    KeyPair k;
    crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), kFixtureSeed.data());
    return k;
  }();
  return key;
}

std::string zstd_compress(std::string_view raw) {
  // ZSTD_compressBound gives the worst-case size, so incompressible input still fits; the string
  // is then trimmed to the bytes written.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  out.resize(n);
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a
  // terminating NUL that the extra byte holds. A 64-byte signature needs 4 * 22 + 1 = 89 bytes and
  // is trimmed to 88.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string fixture_sign(std::string_view message) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), fixture_key().sk.data());
  return sig;
}

std::string fixture_public_key() {
  const auto& pk = fixture_key().pk;
  return base64(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
}

std::uint64_t SignedGame::zsize() const {
  std::uint64_t n = 0;
  for (const auto& [hash, bytes] : chunks) n += bytes.size();
  return n;
}

SignedGame make_signed_game(GameSpec setup) {
  // A zero chunk size would keep the cutting loop at the same offset for ever.
  if (setup.chunk_size == 0) throw std::invalid_argument("chunk_size");
  if (setup.exe.empty() && !setup.files.empty()) setup.exe = setup.files.front().path;

  SignedGame g;
  using Doc = nlohmann::ordered_json;
  Doc files = Doc::array();
  std::string stream;
  for (const auto& f : setup.files) {
    // The offset is the stream's length before this file is appended, so the append must come
    // after. Files of 3 and 5 bytes get offsets 0 and 3.
    files.push_back(Doc{{"path", f.path}, {"size", f.bytes.size()}, {"sha256", sha256_hex(f.bytes)},
                        {"offset", stream.size()}});
    stream += f.bytes;
  }
  Doc chunks = Doc::array();
  for (std::size_t at = 0; at < stream.size(); at += setup.chunk_size) {
    // Chunks ignore file boundaries, and substr shortens the last one: 150000 bytes at 65536 per
    // chunk give 65536, 65536 and 18928. An empty stream gives no chunks.
    const std::string_view raw = std::string_view(stream).substr(at, setup.chunk_size);
    const std::string hash = sha256_hex(raw);
    std::string z = zstd_compress(raw);
    chunks.push_back(Doc{{"hash", hash}, {"offset", at}, {"size", raw.size()}, {"zsize", z.size()}});
    // Equal raw blocks share one map entry, though the manifest lists each occurrence; zsize()
    // therefore counts them once.
    g.chunks[hash] = std::move(z);
  }
  g.manifest = Doc{{"format", 1},          {"game", setup.game},   {"name", setup.name},
                   {"version", setup.version}, {"exe", setup.exe},   {"args", setup.args},
                   {"notes", setup.notes},   {"published", setup.published}, {"files", std::move(files)},
                   {"chunks", std::move(chunks)}};
  // Dumped once and then signed, so a later change to manifest alters neither these bytes nor the
  // signature.
  g.manifest_bytes = g.manifest.dump();
  g.signature = fixture_sign(g.manifest_bytes);
  g.signature_b64 = base64(g.signature);
  g.setup = std::move(setup);
  return g;
}

}  // namespace ulvo::fake
