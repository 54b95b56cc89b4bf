#include "internal.hpp"

#include <algorithm>
#include <charconv>

namespace ulvo::core::detail {

char32_t next_utf8(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kBadUtf8;
  }
  if (i + len > s.size()) {
    ++i;
    return kBadUtf8;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kBadUtf8;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kBadUtf8;
  }
  i += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const std::size_t start = i;
      if (next_utf8(s, i) == kBadUtf8)
        out += "\xEF\xBF\xBD";
      else
        out.append(s.substr(start, i - start));
      continue;
    }
    ++i;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  out += '"';
}

void append_u64(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

const char* found_text(Found f) {
  switch (f) {
    case Found::Null: return "null";
    case Found::Boolean: return "boolean";
    case Found::Integer: return "integer";
    case Found::Float: return "floating point";
    case Found::String: return "string";
    case Found::Map: return "map";
    case Found::Sequence: return "sequence";
  }
  return "value";
}

bool SaxBase::fail(std::string message) {
  if (!error_) {
    error_ = std::move(message);
    error_at_ = static_cast<std::size_t>(taken_ - begin_);
  }
  return false;
}

bool SaxBase::type_error(Found found, const char* expected) {
  return fail(std::string("invalid type: ") + found_text(found) + ", expected " + expected);
}

bool SaxBase::range_error(const char* expected) {
  return fail(std::string("invalid value: integer out of range, expected ") + expected);
}

// The lexer's own text quotes the input after "; last read:", so only the description before it
// is kept: "syntax error while parsing value - invalid literal".
bool SaxBase::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
  if (error_) return false;
  std::string_view what = ex.what();
  std::string message = "syntax error";
  if (auto at = what.find("syntax error while parsing"); at != std::string_view::npos) {
    what.remove_prefix(at);
    what = what.substr(0, what.find("; last read:"));
    message = std::string(what);
  }
  error_ = std::move(message);
  error_at_ = position;
  return false;
}

namespace {

// " at line {} column {}" of a byte position, columns counted from 1 as the lexer's errors are.
std::string position_text(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < pos; ++k)
    if (text[k] == '\n') ++line, line_start = k + 1;
  std::size_t column = pos - line_start;
  if (column == 0) column = 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

StoreStatus run_sax_text(SaxBase& base, std::string_view text,
                         bool (*parse)(void*, const char*, const char*, const char**), void* reader) {
  // The lexer would skip a byte-order mark silently; our files and the service never send one.
  if (text.starts_with("\xEF\xBB\xBF")) return store_fail(StoreError::json("byte-order mark at line 1 column 1"));
  // The lexer takes a NUL byte for the end of the input, so whatever followed one would never be
  // read. No JSON text holds a raw NUL (inside a string it must be escaped), so one anywhere is
  // an error before parsing starts.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return store_fail(StoreError::json("NUL byte" + position_text(text, nul + 1)));
  const char* b = text.data();
  const char* e = b + text.size();
  base.begin_ = b;
  base.taken_ = b;
  bool ok = false;
  try {
    ok = parse(reader, b, e, &base.taken_);
  } catch (const std::exception&) {
    ok = false;  // only resource exhaustion reaches here; reported as a reader failure
  }
  if (ok && !base.error_) return {};
  std::string message = base.error_.value_or("could not read the document");
  if (base.error_at_) message += position_text(text, *base.error_at_);
  return store_fail(StoreError::json(std::move(message)));
}

}  // namespace ulvo::core::detail
