// Wiping for JSON values that may hold a secret (the page's command arguments), and writing one
// compactly into a wiping buffer.
#pragma once

#include <ostream>
#include <streambuf>

#include "base/json.hpp"
#include "base/secret.hpp"

namespace ulvo {

// Wipes every string of the value (keys are names, not secrets) before it is freed.
inline void wipe_strings(json::Value& v) {
  if (v.is_string()) {
    wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& e : v) wipe_strings(e);
  }
}

// The compact JSON text of a value, written straight into a Secret: a std::string grown by
// appending would leave a copy of its start behind at each reallocation. Empty when the value
// cannot be written (a string that is not UTF-8).
inline Secret compact_secret(const json::Value& v) {
  class Sink final : public std::streambuf {
   public:
    Secret out;

   protected:
    int_type overflow(int_type ch) override {
      if (ch != traits_type::eof()) {
        const char c = traits_type::to_char_type(ch);
        out.append(std::string_view(&c, 1));
      }
      return traits_type::not_eof(ch);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      out.append(std::string_view(s, static_cast<std::size_t>(n)));
      return n;
    }
  };
  Sink sink;
  std::ostream os(&sink);
  try {
    os << v;  // width 0: compact, keys in their order, non-ASCII as it is
  } catch (const json::Value::exception&) {
    return Secret();
  }
  return std::move(sink.out);
}

}  // namespace ulvo
