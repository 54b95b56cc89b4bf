#include "base/base64.hpp"

#include <sodium.h>

#include <algorithm>

namespace ulvo {
namespace {

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;

// Fills out (sized for the encoding plus its terminator) and returns the text length.
std::size_t encode_into(std::uint8_t* out, std::size_t out_len, std::span<const std::uint8_t> bytes) {
  sodium_bin2base64(reinterpret_cast<char*>(out), out_len, bytes.data(), bytes.size(), kVariant);
  return out_len - 1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  out.resize(encode_into(reinterpret_cast<std::uint8_t*>(out.data()), out.size(), bytes));
  return out;
}

Secret base64_encode_secret(std::span<const std::uint8_t> bytes) {
  Secret out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant));
  out.resize(encode_into(out.data(), out.size(), bytes));
  return out;
}

namespace {

// Decodes into out (room for text.size() / 4 * 3 + 3 bytes) and gives the decoded length.
std::optional<std::size_t> decode_into(std::string_view text, std::uint8_t* out, std::size_t room) {
  // libsodium 1.0.18 reads a byte from 0x80 up as a negative char and takes it for a letter of
  // the alphabet: only the alphabet and "=" reach it.
  const bool alphabet_only = std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/' ||
           ch == '=';
  });
  if (!alphabet_only || sodium_init() < 0) return std::nullopt;
  std::size_t len = 0;
  const char* end = nullptr;
  // libsodium's decoder refuses missing padding and non-zero unused bits; `end` catches
  // anything it stopped before.
  if (sodium_base642bin(out, room, text.data(), text.size(), nullptr, &len, &end, kVariant) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  return len;
}

std::size_t decoded_room(std::string_view text) { return text.size() / 4 * 3 + 3; }

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(decoded_room(text));
  const auto len = decode_into(text, out.data(), out.size());
  if (!len) return std::nullopt;
  out.resize(*len);
  return out;
}

std::optional<Secret> base64_decode_secret(std::string_view text) {
  Secret out(decoded_room(text));
  const auto len = decode_into(text, out.data(), out.size());
  if (!len) return std::nullopt;
  out.resize(*len);
  return out;
}

}  // namespace ulvo
