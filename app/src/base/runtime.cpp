#include "base/runtime.hpp"

#include <algorithm>
#include <thread>

namespace ulvo::rt {

// ---- BlockingPool ----------------------------------------------------------------------------

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive, ThreadFactory start_thread)
    : start_thread_(start_thread ? std::move(start_thread)
                                 : ThreadFactory([](std::move_only_function<void()> body) {
                                     std::thread(std::move(body)).detach();
                                   })),
      max_threads_(max_threads),
      keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unique_lock l(m_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(l, [&] { return threads_ == 0; });
}

void BlockingPool::submit(Job job) {
  std::unique_lock l(m_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  // Only a job that no idle thread can take starts a new thread.
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    cv_.notify_one();
    return;
  }
  // Started under the lock and counted once it exists: the new thread waits for the lock before
  // it looks at the queue, and a thread the system refuses leaves no count behind.
  std::exception_ptr refused;
  try {
    start_thread_([this] { worker(); });
    ++threads_;
    return;
  } catch (...) {
    refused = std::current_exception();
  }
  // The running threads take the job in turn; with none, it fails now.
  if (threads_ > 0) {
    cv_.notify_one();
    return;
  }
  Job lost = std::move(queue_.back());
  queue_.pop_back();
  l.unlock();
  lost(refused);
}

std::size_t BlockingPool::threads() const {
  std::lock_guard l(m_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock l(m_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool got = cv_.wait_for(l, keep_alive_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!got || queue_.empty()) {
        if (stopping_ || !got) break;
        continue;
      }
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    try {
      job(nullptr);
    } catch (...) {
      // Jobs hand their own exceptions to their awaiting task; nothing may end this thread.
    }
    job = nullptr;  // destroy captures before the pool can be torn down
    l.lock();
  }
  // Jobs still queued at shutdown are dropped; their awaiting tasks are destroyed with the pool.
  if (stopping_ && threads_ == 1) queue_.clear();
  --threads_;
  done_cv_.notify_all();
}

// ---- Runtime ---------------------------------------------------------------------------------

namespace {
unsigned default_task_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 2u, 4u);
}
}  // namespace

Runtime::Runtime(unsigned task_threads, BlockingPool::ThreadFactory blocking_threads)
    : pool_(task_threads ? task_threads : default_task_threads()),
      blocking_(512, std::chrono::seconds(10), std::move(blocking_threads)) {}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::make_strand() { return asio::make_strand(pool_.get_executor()); }

void Runtime::spawn(Task<void> task) {
  if (down_.load()) return;
  asio::co_spawn(make_strand(), std::move(task), [this](std::exception_ptr e) {
    if (e) report(e);
  });
}

void Runtime::set_failure_handler(FailureHandler h) {
  std::lock_guard l(handler_m_);
  handler_ = std::move(h);
}

void Runtime::report(std::exception_ptr e) {
  failed_.fetch_add(1);
  FailureHandler h;
  {
    std::lock_guard l(handler_m_);
    h = handler_;
  }
  if (h) {
    try {
      h(e);
    } catch (...) {
    }
  }
}

void Runtime::shutdown() {
  if (down_.exchange(true)) return;
  pool_.stop();
  pool_.join();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  asio::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// ---- AsyncMutex ------------------------------------------------------------------------------

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard l(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  // Named first: g++ 12 destroys a temporary passed into co_await's call twice.
  auto init = [this](auto handler) {
    std::unique_lock l(m_);
    if (!locked_) {
      // Freed between try_lock and here: take it, and resume through the executor.
      locked_ = true;
      l.unlock();
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
      return;
    }
    waiters_.push_back([handler = std::move(handler)]() mutable {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init), asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::unique_lock l(m_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the lock straight to the first waiter: it stays locked, so nobody can overtake.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  l.unlock();
  next();
}

// ---- WakeSignal ------------------------------------------------------------------------------

struct WakeSignal::Waiter {
  explicit Waiter(asio::any_io_executor ex) : exec(ex), timer(ex) {}
  asio::any_io_executor exec;
  asio::steady_timer timer;
  bool woken = false;  // guarded by the signal's mutex
};

Task<bool> WakeSignal::wait_for(std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  {
    std::lock_guard l(m_);
    if (stored_) {
      stored_ = false;
      co_return true;
    }
    w->timer.expires_after(timeout);
    waiters_.push_back(w);
  }
  asio::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard l(m_);
  std::erase_if(waiters_, [&](const std::weak_ptr<Waiter>& x) { return x.expired() || x.lock() == w; });
  // A signal that lands as the time runs out still counts: it was given to this waiter.
  co_return w->woken;
}

void WakeSignal::signal() {
  std::lock_guard l(m_);
  std::shared_ptr<Waiter> w;
  while (!w && !waiters_.empty()) {
    w = waiters_.front().lock();
    waiters_.pop_front();
  }
  if (!w) {
    stored_ = true;
    return;
  }
  w->woken = true;
  // The timer belongs to the waiter's strand; cancel it there.
  asio::post(w->exec, [w] { w->timer.cancel(); });
}

bool WakeSignal::pending() const {
  std::lock_guard l(m_);
  return stored_;
}

}  // namespace ulvo::rt
