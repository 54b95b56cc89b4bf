// Texts kept under keys within a budget of bytes: when a new text does not fit, the texts used
// least recently go first. Not thread-safe: Core keeps it behind its own lock.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ulvo {

class TextCache {
 public:
  explicit TextCache(std::size_t limit) : limit_(limit) {}
  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;

  // The text under key, now the most recently used; none when it is not kept.
  std::optional<std::string> get(std::string_view key);
  // Keeps the text under key (replacing one there), as the most recently used. A text that
  // alone exceeds the budget is not kept.
  void put(std::string key, std::string text);
  bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }
  void clear();

  std::size_t bytes() const { return bytes_; }  // keys and texts kept
  std::size_t size() const { return index_.size(); }

 private:
  struct Entry {
    std::string key;
    std::string text;
  };
  using Order = std::list<Entry>;  // most recently used first

  void drop(Order::iterator it);

  std::size_t limit_;
  std::size_t bytes_ = 0;
  Order order_;
  std::map<std::string_view, Order::iterator, std::less<>> index_;  // views into the entries' keys
};

}  // namespace ulvo
