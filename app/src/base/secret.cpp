#include "base/secret.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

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

Secret Secret::take(std::string& text) {
  Secret s(std::string_view{text});
  wipe(text);
  return s;
}

Secret::Secret(std::size_t n) { resize(n); }
Secret::Secret(std::span<const std::uint8_t> bytes) { append(bytes); }
Secret::Secret(std::string_view text) { append(text); }
Secret::Secret(const Secret& o) { append(o.bytes()); }
Secret::Secret(Secret&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
Secret& Secret::operator=(Secret o) noexcept {
  swap(*this, o);
  return *this;
}
Secret::~Secret() { clear(); }

void Secret::clear() {
  if (data_) {
    wipe(data_, cap_);
    std::free(data_);
  }
  data_ = nullptr;
  size_ = cap_ = 0;
}

void Secret::reserve(std::size_t cap) {
  if (cap <= cap_) return;
  cap = std::max(cap, cap_ * 2);
  // Grow by copying into a new block and wiping the old one; realloc could leave a copy behind.
  auto* fresh = static_cast<std::uint8_t*>(std::calloc(cap, 1));
  if (!fresh) throw std::bad_alloc();
  if (data_) {
    std::memcpy(fresh, data_, size_);
    wipe(data_, cap_);
    std::free(data_);
  }
  data_ = fresh;
  cap_ = cap;
}

void Secret::append(std::span<const std::uint8_t> more) {
  if (more.empty()) return;
  reserve(size_ + more.size());
  std::memcpy(data_ + size_, more.data(), more.size());
  size_ += more.size();
}

void Secret::append(std::string_view more) {
  append(std::span(reinterpret_cast<const std::uint8_t*>(more.data()), more.size()));
}

void Secret::resize(std::size_t n) {
  if (n > size_) {
    reserve(n);
    std::memset(data_ + size_, 0, n - size_);
  } else if (data_) {
    wipe(data_ + n, size_ - n);
  }
  size_ = n;
}

bool Secret::equals(std::span<const std::uint8_t> other) const {
  if (other.size() != size_) return false;
  if (size_ == 0) return true;
  return sodium_memcmp(data_, other.data(), size_) == 0;
}

}  // namespace ulvo
