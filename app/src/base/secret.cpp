#include "base/secret.hpp"

#include <sodium.h>

namespace ulvo {

void wipe(void* p, std::size_t n) {
  if (p && n) sodium_memzero(p, n);
}

void wipe(std::string& text) {
  // Grow to the capacity first, which never reallocates, so every byte of the buffer is ours
  // to overwrite.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

bool secret_bytes_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ulvo
