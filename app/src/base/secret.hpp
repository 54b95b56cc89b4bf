// A byte buffer for secrets (passwords, prehashes, seeds, authenticator secrets and URIs, tokens
// and the answers that carry them): the whole allocation is wiped when it is released, grown or
// moved from, so no copy is left behind.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ulvo {

// Overwrites memory with zeros in a way the compiler cannot drop.
void wipe(void* p, std::size_t n);
// Wipes a text's whole buffer (spare capacity included) and leaves it empty.
void wipe(std::string& text);

// Where a secret's blocks come from. Blocks reach release already wiped, whole.
struct HeapMemory {
  static void* allocate(std::size_t n) { return std::calloc(n, 1); }
  static void release(void* p, std::size_t) { std::free(p); }
};

// The buffer over a memory source; tests use one that looks at every block given back.
template <class Memory>
class BasicSecret {
 public:
  BasicSecret() = default;
  explicit BasicSecret(std::size_t n) { resize(n); }  // n zero bytes
  explicit BasicSecret(std::span<const std::uint8_t> bytes) { append(bytes); }
  explicit BasicSecret(std::string_view text) { append(text); }
  BasicSecret(const BasicSecret& o) { append(o.bytes()); }
  BasicSecret(BasicSecret&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  BasicSecret& operator=(BasicSecret o) noexcept {
    swap(*this, o);
    return *this;
  }
  ~BasicSecret() { clear(); }

  // Moves a text into a secret and wipes the text's whole buffer, spare capacity included.
  static BasicSecret take(std::string& text) {
    BasicSecret s(std::string_view{text});
    wipe(text);
    return s;
  }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  void append(std::span<const std::uint8_t> more) {
    if (more.empty()) return;
    // The bytes may be this secret's own, which growing moves.
    const bool own = data_ && more.data() >= data_ && more.data() < data_ + size_;
    const std::size_t from = own ? static_cast<std::size_t>(more.data() - data_) : 0;
    const std::size_t n = more.size();
    reserve(size_ + n);
    std::memmove(data_ + size_, own ? data_ + from : more.data(), n);
    size_ += n;
  }
  void append(std::string_view more) {
    append(std::span(reinterpret_cast<const std::uint8_t*>(more.data()), more.size()));
  }
  // New bytes are zero; bytes cut off are wiped at once.
  void resize(std::size_t n) {
    if (n > size_) {
      reserve(n);
      std::memset(data_ + size_, 0, n - size_);
    } else if (data_) {
      wipe(data_ + n, size_ - n);
    }
    size_ = n;
  }
  // Wipes and frees.
  void clear() {
    if (data_) {
      wipe(data_, cap_);
      Memory::release(data_, cap_);
    }
    data_ = nullptr;
    size_ = cap_ = 0;
  }

  friend void swap(BasicSecret& a, BasicSecret& b) noexcept {
    std::swap(a.data_, b.data_);
    std::swap(a.size_, b.size_);
    std::swap(a.cap_, b.cap_);
  }
  // Constant-time comparison.
  bool equals(std::span<const std::uint8_t> other) const;

 private:
  void reserve(std::size_t cap) {
    if (cap <= cap_) return;
    cap = std::max(cap, cap_ * 2);
    // Grown by copying into a new block and wiping the old one; realloc could leave a copy.
    auto* fresh = static_cast<std::uint8_t*>(Memory::allocate(cap));
    if (!fresh) throw std::bad_alloc();
    if (data_) {
      std::memcpy(fresh, data_, size_);
      wipe(data_, cap_);
      Memory::release(data_, cap_);
    }
    data_ = fresh;
    cap_ = cap;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Constant-time comparison of two byte ranges of the same length.
bool secret_bytes_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

template <class Memory>
bool BasicSecret<Memory>::equals(std::span<const std::uint8_t> other) const {
  return secret_bytes_equal(bytes(), other);
}

using Secret = BasicSecret<HeapMemory>;

}  // namespace ulvo
