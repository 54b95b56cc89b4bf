// Feeds arbitrary bytes to the manifest reader. Whatever it accepts must survive a write and a
// second read unchanged; the hash cache reader shares the event machinery and rides along, and
// its hand reader of the written form must agree with it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal.hpp"
#include "ulvo/core/hash.hpp"
#include "ulvo/core/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto m = ulvo::core::parse_manifest(bytes)) {
    auto again = ulvo::core::parse_manifest(ulvo::core::manifest_to_json(*m));
    if (!again || *again != *m) __builtin_trap();
  }
  if (auto c = ulvo::core::parse_hash_cache(bytes)) {
    auto again = ulvo::core::parse_hash_cache(ulvo::core::hash_cache_to_json(*c));
    if (!again || *again != *c) __builtin_trap();
  }
  // The hand reader of the written form reads what the general reader reads, or leaves it to it.
  if (auto fast = ulvo::core::detail::parse_hash_cache_compact(bytes)) {
    auto general = ulvo::core::detail::parse_hash_cache_general(bytes);
    if (!general || *general != *fast) __builtin_trap();
  }
  return 0;
}
