// Helpers shared by the content store's sources: the JSON string writer and the base of the
// event-by-event readers. Not part of the store's interface.
#pragma once
#ifndef ULVO_CORE_INTERNAL
#error "core/src headers belong to the content store itself and its tests"
#endif

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ulvo/core/error.hpp"
#include "ulvo/core/hash.hpp"

namespace ulvo::core::detail {

// Appends s as a JSON string: quote and backslash escaped, control characters as \b \t \n \f \r
// or \u00XX (lower-case hex), everything else as its UTF-8 bytes; ill-formed UTF-8 as U+FFFD.
void append_json_string(std::string& out, std::string_view s);
void append_u64(std::string& out, std::uint64_t n);

// Decodes one UTF-8 sequence at s[i], advancing i past it; kBadUtf8 (and i past one byte) for an
// ill-formed one (overlong forms, surrogates and values above U+10FFFF included).
inline constexpr char32_t kBadUtf8 = 0xFFFFFFFF;
char32_t next_utf8(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

// What an event-driven reader met where it expected something else ("string", "map", ...).
enum class Found : std::uint8_t { Null, Boolean, Integer, Float, String, Map, Sequence };
const char* found_text(Found f);

// Counts the bytes the JSON lexer has taken, so that errors found between the lexer's tokens can
// still name a line and a column.
class CountingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIter(const char* p, const char** taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIter& operator++() {
    ++p_;
    *taken_ = p_;
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIter& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char** taken_;
};

inline constexpr int kMaxJsonDepth = 127;  // 128 nested arrays/objects are refused, as everywhere

// The shared part of the strict readers: depth, skipping of unknown members whatever their value,
// the first error with its position. A reader derives from it, handles the events of the values
// it knows and calls skip_next() for a key it does not know.
class SaxBase {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool binary(binary_t&) { return fail("binary value"); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&);

  // Runs the reader over text: one JSON value followed only by white space; no byte-order mark.
  // Returns the Json error (message with " at line {} column {}" when known) or success.
  template <class Reader>
  static StoreStatus run(Reader& r, std::string_view text);

 protected:
  // Every value event goes through these first: they keep the depth and swallow the events of
  // a value being skipped.
  enum class Ev : std::uint8_t { Fail, Skipped, Handle };
  bool scalar_skipped() {
    if (skip_ == 0) return false;
    if (skip_ == 1) skip_ = 0;  // a scalar in place of the skipped value ends the skip
    return true;
  }
  Ev open_event() {
    if (++depth_ > kMaxJsonDepth) return fail("recursion limit exceeded"), Ev::Fail;
    if (skip_ == 0) return Ev::Handle;
    ++skip_;
    return Ev::Skipped;
  }
  Ev close_event() {
    --depth_;
    if (skip_ == 0) return Ev::Handle;
    if (--skip_ == 1) skip_ = 0;
    return Ev::Skipped;
  }
  void skip_next() { skip_ = 1; }
  bool skip_active() const { return skip_ != 0; }

  bool fail(std::string message);
  bool type_error(Found found, const char* expected);
  bool range_error(const char* expected);

 private:
  std::optional<std::string> error_;
  std::optional<std::size_t> error_at_;
  const char* begin_ = nullptr;
  const char* taken_ = nullptr;
  int depth_ = 0;
  int skip_ = 0;  // 0: not skipping; 1: the next value is skipped; n > 1: inside it, n - 1 deep

  friend StoreStatus run_sax_text(SaxBase& base, std::string_view text,
                                  bool (*parse)(void*, const char*, const char*, const char**), void* reader);
};

StoreStatus run_sax_text(SaxBase& base, std::string_view text,
                         bool (*parse)(void*, const char*, const char*, const char**), void* reader);

// hashes.json in the form save_hash_cache writes, {"files":{"path":[size,mtime_ns,"sha256"],...}}
// (white space allowed between the tokens), read by hand: the general reader spends most of a
// quick check's time in its lexer. Anything else (an escape, another key, a number that is not a
// plain u64, a byte that is not well-formed UTF-8, ...) gives nullopt and is the general reader's
// to judge; what this reads, the general reader reads the same.
std::optional<HashCache> parse_hash_cache_compact(std::string_view text);
StoreResult<HashCache> parse_hash_cache_general(std::string_view text);

// Turns nlohmann's value events into one call, Reader::scalar(found, unsigned value, string or
// null, negative): a reader then judges every scalar in one place.
template <class Reader>
class ValueEvents : public SaxBase {
 public:
  bool null() { return self().scalar(Found::Null, 0, nullptr, false); }
  bool boolean(bool) { return self().scalar(Found::Boolean, 0, nullptr, false); }
  // Only negative numbers arrive here: the lexer gives every other integer as unsigned.
  bool number_integer(number_integer_t) { return self().scalar(Found::Integer, 0, nullptr, true); }
  bool number_unsigned(number_unsigned_t n) { return self().scalar(Found::Integer, n, nullptr, false); }
  bool number_float(number_float_t, const string_t&) { return self().scalar(Found::Float, 0, nullptr, false); }
  bool string(string_t& s) { return self().scalar(Found::String, 0, &s, false); }

  // Containers reach the reader's open_*/close_* only when they are not being skipped.
  bool start_object(std::size_t) {
    const Ev ev = open_event();
    return ev == Ev::Handle ? self().open_object() : ev == Ev::Skipped;
  }
  bool start_array(std::size_t) {
    const Ev ev = open_event();
    return ev == Ev::Handle ? self().open_array() : ev == Ev::Skipped;
  }
  bool end_object() { return close_event() == Ev::Skipped || self().close_object(); }
  bool end_array() { return close_event() == Ev::Skipped || self().close_array(); }

 private:
  Reader& self() { return static_cast<Reader&>(*this); }
};

template <class Reader>
StoreStatus SaxBase::run(Reader& r, std::string_view text) {
  auto parse = [](void* rp, const char* b, const char* e, const char** taken) {
    auto* reader = static_cast<Reader*>(rp);
    return nlohmann::json::sax_parse(CountingIter(b, taken), CountingIter(e, taken), reader,
                                     nlohmann::json::input_format_t::json, true);
  };
  return run_sax_text(r, text, parse, &r);
}

}  // namespace ulvo::core::detail
