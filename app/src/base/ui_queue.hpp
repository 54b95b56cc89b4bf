// The one ordered queue onto the window thread. Workers post closures (command answers, events);
// the window thread drains them in order, so each sending thread's order is kept.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace ulvo {

class UiQueue {
 public:
  // Called (from the posting thread) whenever the queue goes from empty to non-empty, so that the
  // window shell can schedule a drain on its main loop.
  void set_waker(std::function<void()> waker);

  void post(std::move_only_function<void()> fn);

  // Runs everything queued so far, in order; returns how many ran. Window thread only.
  // A closure that throws is dropped; the rest still run.
  std::size_t drain();

  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::deque<std::move_only_function<void()>> q_;
  std::function<void()> waker_;
};

}  // namespace ulvo
