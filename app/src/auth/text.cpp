#include "auth/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace ulvo {
namespace {

// UTF-16 working buffer that is wiped when dropped.
struct Utf16 {
  std::vector<UChar> units;
  ~Utf16() { wipe(units.data(), units.capacity() * sizeof(UChar)); }
};

bool to_utf16(std::string_view text, Utf16& out) {
  if (text.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) return false;
  const auto n = static_cast<int32_t>(text.size());
  // A UTF-8 text never needs more UTF-16 units than it has bytes.
  out.units.resize(text.size() + 1);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8WithSub(out.units.data(), static_cast<int32_t>(out.units.size()), &len, text.data(), n, 0xFFFD,
                       nullptr, &err);
  if (U_FAILURE(err)) return false;
  out.units.resize(static_cast<std::size_t>(len));
  return true;
}

bool lower16(const Utf16& in, Utf16& out) {
  const auto n = static_cast<int32_t>(in.units.size());
  // Full mappings can grow a text (one unit becomes up to three); ask first, then fill.
  UErrorCode err = U_ZERO_ERROR;
  const int32_t need = u_strToLower(nullptr, 0, in.units.data(), n, "", &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  out.units.resize(static_cast<std::size_t>(need) + 1);
  err = U_ZERO_ERROR;
  const int32_t len = u_strToLower(out.units.data(), static_cast<int32_t>(out.units.size()), in.units.data(), n, "",
                                   &err);
  if (U_FAILURE(err)) return false;
  out.units.resize(static_cast<std::size_t>(len));
  return true;
}

Secret to_utf8(const Utf16& in) {
  const auto n = static_cast<int32_t>(in.units.size());
  // Three bytes per unit at most (a surrogate pair takes two units for four bytes).
  Secret out(in.units.size() * 3 + 1);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8(reinterpret_cast<char*>(out.data()), static_cast<int32_t>(out.size()), &len, in.units.data(), n, &err);
  out.resize(U_FAILURE(err) ? 0 : static_cast<std::size_t>(len));
  return out;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // ICU's backward step works on 32-bit offsets; no text we trim comes near that.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return text;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0;
  auto end = static_cast<int32_t>(text.size());
  while (begin < end) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

Secret unicode_lower_secret(std::string_view text) {
  Utf16 in, lowered;
  if (!to_utf16(text, in) || !lower16(in, lowered)) return Secret{};
  return to_utf8(lowered);
}

std::string unicode_lower(std::string_view text) { return std::string(unicode_lower_secret(text).view()); }

std::size_t scalar_count(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int64_t>(text.size());
  std::size_t count = 0;
  for (int64_t i = 0; i < n; ++count) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
  }
  return count;
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace ulvo
