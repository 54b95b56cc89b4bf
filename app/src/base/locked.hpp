// A value with the lock that guards it, so that the value cannot be reached without the lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime.hpp"

namespace ulvo {

// A blocking mutex around a value. Hold it only to copy, replace or update in memory, never
// across a wait.
template <class T>
class Locked {
 public:
  template <class... A>
  explicit Locked(A&&... a) : v_(std::forward<A>(a)...) {}

  template <class V>
  class BasicGuard {
   public:
    BasicGuard(std::mutex& m, V& v) : l_(m), v_(&v) {}
    V& operator*() const { return *v_; }
    V* operator->() const { return v_; }

   private:
    std::unique_lock<std::mutex> l_;
    V* v_;
  };
  using Guard = BasicGuard<T>;
  using ConstGuard = BasicGuard<const T>;

  Guard lock() { return Guard(m_, v_); }
  ConstGuard lock() const { return ConstGuard(m_, v_); }

  T copy() const {
    std::lock_guard l(m_);
    return v_;
  }
  void set(T v) {
    std::lock_guard l(m_);
    v_ = std::move(v);
  }
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard l(m_);
    return std::forward<F>(f)(v_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard l(m_);
    return std::forward<F>(f)(std::as_const(v_));
  }

 private:
  mutable std::mutex m_;
  T v_;
};

// A value behind the asynchronous mutex: may be held across network waits.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    Guard(rt::AsyncMutex::Guard g, T& v) : g_(std::move(g)), v_(&v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    void release() { g_.release(); }

   private:
    rt::AsyncMutex::Guard g_;
    T* v_;
  };

  rt::Task<Guard> lock() { co_return Guard(co_await m_.lock(), v_); }
  std::optional<Guard> try_lock() {
    auto g = m_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), v_);
  }

 private:
  rt::AsyncMutex m_;
  T v_{};
};

using SharedFlagPtr = std::shared_ptr<std::atomic<bool>>;

// A slot holding the current flag of a set of workers. Watchers take a share under the lock and
// read the flag without it; replacing the flag never touches the holders of the old one.
class FlagSlot {
 public:
  FlagSlot() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  SharedFlagPtr share() const { return flag_.copy(); }
  // Puts a fresh, lowered flag in and returns it; the old one is raised first when asked.
  SharedFlagPtr replace(bool raise_old) {
    auto fresh = std::make_shared<std::atomic<bool>>(false);
    flag_.with([&](SharedFlagPtr& f) {
      if (raise_old) f->store(true);
      f = fresh;
    });
    return fresh;
  }
  void raise() { share()->store(true); }

 private:
  Locked<SharedFlagPtr> flag_;
};

}  // namespace ulvo
