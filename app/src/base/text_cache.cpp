/*
 * Pairs a recency list that owns the entries with an index of views into their keys, so an index
 * entry has to go before the list node whose key it views.
 */
#include "base/text_cache.hpp"

namespace ulvo {

std::optional<std::string> TextCache::get(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->text;
}

void TextCache::put(std::string key, std::string text) {
  if (auto it = index_.find(key); it != index_.end()) drop(it->second);
  const std::size_t need = key.size() + text.size();
  // An older text under this key is already dropped here: with a limit of 10, a put needing 12
  // bytes leaves the key with none.
  if (need > limit_) return;
  while (bytes_ + need > limit_) drop(std::prev(order_.end()));
  order_.push_front(Entry{std::move(key), std::move(text)});
  index_.emplace(order_.front().key, order_.begin());
  bytes_ += need;
}

void TextCache::clear() {
  index_.clear();
  order_.clear();
  bytes_ = 0;
}

void TextCache::drop(Order::iterator it) {
  bytes_ -= it->key.size() + it->text.size();
  index_.erase(it->key);
  order_.erase(it);
}

}  // namespace ulvo
