// A byte buffer for secrets (passwords, prehashes, seeds, authenticator secrets and URIs): the
// whole allocation is wiped when it is released, grown or moved from, so no copy is left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ulvo {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::size_t n);                 // n zero bytes
  explicit Secret(std::span<const std::uint8_t> bytes);
  explicit Secret(std::string_view text);
  Secret(const Secret& o);
  Secret(Secret&& o) noexcept;
  Secret& operator=(Secret o) noexcept;
  ~Secret();

  // Moves a text into a Secret and wipes the text's whole buffer, spare capacity included.
  static Secret take(std::string& text);

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  void append(std::span<const std::uint8_t> more);
  void append(std::string_view more);
  void resize(std::size_t n);  // new bytes are zero
  void clear();                // wipes and frees

  friend void swap(Secret& a, Secret& b) noexcept {
    std::swap(a.data_, b.data_);
    std::swap(a.size_, b.size_);
    std::swap(a.cap_, b.cap_);
  }
  // Constant-time comparison.
  bool equals(std::span<const std::uint8_t> other) const;

 private:
  void reserve(std::size_t cap);
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Overwrites memory with zeros in a way the compiler cannot drop.
void wipe(void* p, std::size_t n);
// Wipes a text's whole buffer (spare capacity included) and leaves it empty.
void wipe(std::string& text);

}  // namespace ulvo
