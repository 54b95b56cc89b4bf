// Wiping for JSON values that may hold a secret (the page's command arguments), and writing one
// compactly into a wiping buffer.
#pragma once

#include <memory>
#include <string_view>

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

// The compact JSON text of a value (as json::compact writes it: invalid UTF-8 becomes U+FFFD),
// written straight into a Secret: a std::string grown by appending would leave a copy of its
// start behind at each reallocation.
inline Secret compact_secret(const json::Value& v) {
  class Sink final : public nlohmann::detail::output_adapter_protocol<char> {
   public:
    explicit Sink(Secret& out) : out_(out) {}
    void write_character(char c) override { out_.append(std::string_view(&c, 1)); }
    void write_characters(const char* s, std::size_t n) override { out_.append(std::string_view(s, n)); }

   private:
    Secret& out_;
  };
  Secret out;
  nlohmann::detail::serializer<json::Value> writer(std::make_shared<Sink>(out), ' ',
                                                   nlohmann::json::error_handler_t::replace);
  writer.dump(v, false, false, 0);
  return out;
}

}  // namespace ulvo
