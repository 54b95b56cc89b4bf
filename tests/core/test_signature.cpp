/*
 * Tests Ed25519 manifest signatures through verify_signature, with libsodium making the keys and
 * the genuine signatures. Some tests alter the message, the key or the signature's length. Others
 * build signatures by hand that satisfy the plain curve equation and must still be refused, for a
 * non-canonical S, a small-order R or a small-order key; the KeyPair scalar and the recomputed
 * challenge serve one of these forgeries. The last tests cover the decoding of key text and the
 * key set at build time.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "ulvo/core/manifest.hpp"
#include "ulvo/core/signature.hpp"

namespace ulvo::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The group order L of Ed25519, little-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
// The neutral element (y = 1), a point of order 1.
constexpr std::array<std::uint8_t, 32> kIdentity = {1};

const std::string kMessage = R"({"format":1,"game":"demo"})";

// Makes a fresh random pair on construction, so two instances hold different keys. libsodium keeps
// the 32-byte seed first in sk and the public key after it, which scalar() relies on.
struct KeyPair {
  PublicKey pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  KeyPair() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
  }
  Bytes sign(std::string_view msg) const {
    Bytes sig(crypto_sign_BYTES);
    // The length pointer may be null because a detached signature is 64 bytes: R in the first 32,
    // S in the last 32.
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                         sk.data());
    return sig;
  }
  // The secret scalar a of A = [a]B, reduced modulo L.
  std::array<std::uint8_t, 32> scalar() const {
    std::array<std::uint8_t, 64> h{};
    // Hashing the seed and clamping the lower half repeats Ed25519's own key derivation: the low
    // three bits are cleared, bit 255 is cleared and bit 254 is set.
    crypto_hash_sha512(h.data(), sk.data(), 32);
    h[0] &= 248, h[31] &= 127, h[31] |= 64;
    // The reduction reads 64 bytes, so the upper half of the hash, which is no part of the scalar,
    // must be zero.
    std::fill(h.begin() + 32, h.end(), 0);
    std::array<std::uint8_t, 32> a{};
    crypto_core_ed25519_scalar_reduce(a.data(), h.data());
    return a;
  }
};

// k = SHA-512(R || A || M) mod L.
std::array<std::uint8_t, 32> challenge(const std::uint8_t* r, const PublicKey& a, std::string_view msg) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r, 32);
  crypto_hash_sha512_update(&st, a.data(), 32);
  crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  std::array<std::uint8_t, 64> h{};
  crypto_hash_sha512_final(&st, h.data());
  std::array<std::uint8_t, 32> k{};
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());
  return k;
}

bool passes(const KeyPair& k, std::string_view msg, const Bytes& sig) { return bool(verify_signature(k.pk, msg, sig)); }

TEST(ManifestSignature, AcceptsOnlyTheSignedBytes) {
  const KeyPair key;
  const Bytes sig = key.sign(kMessage);
  EXPECT_TRUE(passes(key, kMessage, sig));

  std::string changed = kMessage;
  // Turns the m of format into l, keeping the length the same.
  changed[5] ^= 1;
  EXPECT_FALSE(passes(key, changed, sig));
  EXPECT_FALSE(passes(key, kMessage + "\n", sig));
  EXPECT_FALSE(passes(key, R"({"format": 1, "game": "demo"})", sig));  // same document, other bytes
  EXPECT_FALSE(passes(KeyPair{}, kMessage, sig));                      // another key

  Bytes flipped = sig;
  // Byte 40 lies in the S half, so R stays as signed.
  flipped[40] ^= 0x10;
  EXPECT_FALSE(passes(key, kMessage, flipped));

  auto r = verify_signature(key.pk, changed, sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::BadSignature);
  EXPECT_EQ(r.error().display(), "bad signature");
}

TEST(ManifestSignature, RefusesWrongLengths) {
  const KeyPair key;
  const Bytes sig = key.sign(kMessage);
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(passes(key, kMessage, Bytes(sig.begin(), sig.end() - 1)));  // 63
  EXPECT_FALSE(passes(key, kMessage, longer));                             // 65, valid prefix
  EXPECT_FALSE(passes(key, kMessage, {}));
}

TEST(ManifestSignature, RefusesNonCanonicalS) {
  const KeyPair key;
  Bytes sig = key.sign(kMessage);
  // S + L satisfies the same equation; only a canonical S may pass.
  unsigned carry = 0;
  // Adds L byte by byte from the least significant end: 0x20 + 0xed = 0x10d stores 0x0d and
  // carries 1.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // Both S and L are below 2^253, so the sum fits in 32 bytes and nothing is carried out.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(passes(key, kMessage, sig));
}

TEST(ManifestSignature, RefusesSmallOrderR) {
  // R = identity and S = k·a make [S]B - [k]A equal R exactly: an equation that holds.
  const KeyPair key;
  Bytes sig(64, 0);
  std::copy(kIdentity.begin(), kIdentity.end(), sig.begin());
  // The challenge hashes R, so R must already be in place in sig.
  const auto k = challenge(sig.data(), key.pk, kMessage);
  const auto a = key.scalar();
  // The product is reduced modulo L, so S is canonical and the refusal below cannot come from a
  // range check on S.
  crypto_core_ed25519_scalar_mul(sig.data() + 32, k.data(), a.data());

  std::array<std::uint8_t, 32> sb{}, ka{};
  // The noclamp variants are needed because clamping would change the scalars and break the
  // equation.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), sig.data() + 32), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), key.pk.data()), 0);
  ASSERT_EQ(sb, ka) << "the forged signature should satisfy the plain equation";

  EXPECT_FALSE(passes(key, kMessage, sig));
}

TEST(ManifestSignature, RefusesSmallOrderKey) {
  // Under the identity as A, [k]A vanishes and R = [s]B, S = s passes the plain equation for
  // any message.
  std::array<std::uint8_t, 64> wide{};
  randombytes_buf(wide.data(), wide.size());
  Bytes sig(64, 0);
  crypto_core_ed25519_scalar_reduce(sig.data() + 32, wide.data());
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.data(), sig.data() + 32), 0);
  EXPECT_FALSE(verify_signature(PublicKey(kIdentity), kMessage, sig));
  EXPECT_FALSE(verify_signature(std::nullopt, kMessage, sig));  // no key matches nothing
}

TEST(ManifestSignature, KeyDecodingIsStrict) {
  const KeyPair key;
  char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, key.pk.data(), key.pk.size(), sodium_base64_VARIANT_ORIGINAL);
  const std::string text = b64;
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(decode_public_key(text), key.pk);

  std::string dirty_bits = text;  // the last digit before "=" carries 2 unused bits
  // B is 000001 and C is 000010, so either choice sets an unused bit that a strict decoder must
  // refuse.
  dirty_bits[42] = text[42] == 'B' ? 'C' : 'B';
  for (const std::string& bad : {std::string(), text.substr(0, 43), dirty_bits, text + "AAAA", " " + text})
    EXPECT_EQ(decode_public_key(bad), std::nullopt) << bad;
}

TEST(ManifestSignature, BuiltInKeyIsTheBuildSetting) {
  EXPECT_EQ(manifest_public_key(), decode_public_key(ULVO_MANIFEST_PUBLIC_KEY));
  const KeyPair key;  // a key the build cannot hold
  // The signature is valid for its own pair, but the check is made with the built-in key.
  EXPECT_FALSE(verify_manifest_signature(kMessage, key.sign(kMessage)));
}

}  // namespace
}  // namespace ulvo::core
