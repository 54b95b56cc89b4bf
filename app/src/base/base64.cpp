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

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // libsodium 1.0.18 reads a byte from 0x80 up as a negative char and takes it for a letter of
  // the alphabet: only the alphabet and "=" reach it.
  const bool alphabet_only = std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/' ||
           ch == '=';
  });
  if (!alphabet_only || sodium_init() < 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // libsodium's decoder refuses missing padding and non-zero unused bits; `end` catches
  // anything it stopped before.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, kVariant) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace ulvo
