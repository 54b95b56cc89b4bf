#include "ulvo/core/paths.hpp"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "internal.hpp"

namespace ulvo::core {
namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool refused_char(char32_t c) {
  if (c == detail::kBadUtf8) return true;  // not a character at all: no Windows name holds it
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // Slash, backslash and colon are missing here because check_rel_path has dealt with them before
  // a component arrives.
  switch (c) {
    case '<': case '>': case '|': case '?': case '*': case '"': return true;
    default: return false;
  }
}

// The reason a component is refused, or null when it passes.
const char* component_fault(std::string_view c) {
  if (c == "." || c == "..") return "dot component";
  if (c.empty()) return "empty component";
  std::size_t units = 0;
  bool bad_char = false;
  // next_utf8 moves i forward itself. A bad character is only noted, so that an overlong name is
  // reported as too long first.
  for (std::size_t i = 0; i < c.size();) {
    const char32_t ch = detail::next_utf8(c, i);
    // The limit counts UTF-16 units, not bytes: U+1F600 takes four bytes in UTF-8 but counts as 2.
    units += (ch != detail::kBadUtf8 && ch >= 0x10000) ? 2 : 1;
    bad_char = bad_char || refused_char(ch);
  }
  if (units > kMaxComponentUnits) return "component too long";
  if (bad_char) return "control or forbidden character";
  // back() relies on the empty check above.
  if (c.back() == ' ' || c.back() == '.') return "trailing dot or space";
  if (c.size() == 5 && std::ranges::equal(c, std::string_view(".ULVO"),
                                          [](char a, char b) { return ascii_upper(a) == b; }))
    return "reserved .ulvo folder";
  if (is_reserved_windows_name(c)) return "reserved Windows name";
  return nullptr;
}

}  // namespace

StoreResult<std::filesystem::path> check_rel_path(std::string_view path) {
  auto refuse = [&](const char* reason) {
    return store_fail(StoreError::unsafe_path(std::string(path) + ": " + reason));
  };
  if (path.empty()) return refuse("empty");
  if (path.front() == '/' || path.front() == '\\') return refuse("absolute or UNC");
  if (path.find('\\') != std::string_view::npos) return refuse("backslash");
  if (path.find(':') != std::string_view::npos) return refuse("colon (drive letter or stream)");

  // The components joined with the platform's separator, made into a path once: every path of a
  // manifest passes here on each quick check.
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view c = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (const char* reason = component_fault(c)) return refuse(reason);
    if (start > 0) out += std::filesystem::path::preferred_separator;
    out += c;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::filesystem::path(std::move(out));
}

bool is_reserved_windows_name(std::string_view component) {
  // Only the part before the first dot counts, less its trailing spaces: "nul .tar.gz" gives "nul"
  // and is reserved, while ".nul" gives an empty stem and passes.
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.empty()) return false;
  std::string up(stem);
  std::ranges::transform(up, up.begin(), ascii_upper);
  static constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::ranges::find(kDevices, up) != kDevices.end()) return true;
  if (up.size() < 4) return false;
  const std::string_view head = std::string_view(up).substr(0, 3);
  const std::string_view digit = std::string_view(up).substr(3);
  if (head != "COM" && head != "LPT") return false;
  // A plain digit 1-9 or one of the superscripts ¹ ² ³, which Windows also maps to a port.
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // The superscripts take two bytes each in UTF-8, so the one-byte test above cannot match them.
  return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: a replacement character takes three bytes, so the result can outgrow the
  // input.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    if (detail::next_utf8(bytes, i) == detail::kBadUtf8)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(start, i - start));
  }
  return out;
}

std::string lower_key(std::string_view utf8) {
  // ASCII maps the same under the full mapping; most paths never need ICU.
  if (std::ranges::all_of(utf8, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // u_strFromUTF8 reports an error on malformed input, so bad sequences are replaced first.
  const std::string text = valid_utf8(utf8);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  std::u16string src(text.size(), u'\0');  // UTF-16 never needs more units than UTF-8 has bytes
  u_strFromUTF8(src.data(), static_cast<int32_t>(src.size()), &len16, text.data(),
                static_cast<int32_t>(text.size()), &err);
  if (U_FAILURE(err)) return text;
  src.resize(static_cast<std::size_t>(len16));

  // The full mapping can lengthen a text (U+0130 becomes two characters); ask for the length.
  std::u16string low(src.size() + 8, u'\0');
  err = U_ZERO_ERROR;
  int32_t low_len = u_strToLower(low.data(), static_cast<int32_t>(low.size()), src.data(), len16, "", &err);
  // On overflow ICU still returns the full length needed. Twenty U+0130 get room for 28 units but
  // need 40, so the second call runs with exactly 40.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    low.assign(static_cast<std::size_t>(low_len), u'\0');
    // ICU functions do nothing when handed a failed status, so it must be reset before the retry.
    err = U_ZERO_ERROR;
    low_len = u_strToLower(low.data(), low_len, src.data(), len16, "", &err);
  }
  if (U_FAILURE(err)) return text;
  low.resize(static_cast<std::size_t>(low_len));

  // A UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for its two units.
  std::string out(low.size() * 3, '\0');
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, low.data(), low_len, &err);
  if (U_FAILURE(err)) return text;
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace ulvo::core
