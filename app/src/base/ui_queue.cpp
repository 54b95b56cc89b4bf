/*
 * Keeps closures behind one mutex that is released before the waker or a drained closure runs, so
 * either may call `post` without deadlock.
 */
#include "base/ui_queue.hpp"

namespace ulvo {

void UiQueue::set_waker(std::function<void()> waker) {
  std::lock_guard l(m_);
  waker_ = std::move(waker);
}

void UiQueue::post(std::move_only_function<void()> fn) {
  std::function<void()> wake;
  {
    std::lock_guard l(m_);
    bool was_empty = q_.empty();
    q_.push_back(std::move(fn));
    if (was_empty) wake = waker_;
  }
  if (wake) wake();
}

std::size_t UiQueue::drain() {
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard l(m_);
    // Closures posted while the batch runs land in the emptied queue and wait for the next drain.
    batch.swap(q_);
  }
  std::size_t n = 0;
  for (auto& fn : batch) {
    try {
      fn();
    } catch (...) {
      // Nothing may escape into the main loop.
    }
    ++n;
  }
  return n;
}

std::size_t UiQueue::size() const {
  std::lock_guard l(m_);
  return q_.size();
}

}  // namespace ulvo
