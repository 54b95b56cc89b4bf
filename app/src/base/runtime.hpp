// The asynchronous runtime: a task pool for coroutines, a blocking pool that grows on demand so
// that long waits cannot starve it, an asynchronous FIFO mutex, and the single-permit wake signal.
//
// Every task runs on a strand of the task pool, so one task's steps never overlap and timers it
// owns are touched from one place at a time.
#pragma once

// Before Asio: its configuration picks aligned_alloc only once it sees glibc's feature macros.
// Without them in one file and with them in another, two versions of its frame allocator meet
// in one program, and frames made by one are freed by the other.
#include <cstdlib>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace ulvo::rt {

template <class T = void>
using Task = asio::awaitable<T>;

// Runs plain functions on threads of its own. A thread is started whenever no idle one can take
// the job (up to `max_threads`), and idle threads end after `keep_alive`. A 180 s wait or a handful
// of bot checks therefore only add threads; they never hold others up.
class BlockingPool {
 public:
  // A job is called once: on a pool thread with no error, or, when no thread can take it (none
  // runs and none can be started), at once on the submitting thread with the reason.
  using Job = std::move_only_function<void(std::exception_ptr refused)>;
  // Starts a thread running `body`; throws (std::system_error) when the system refuses one.
  using ThreadFactory = std::function<void(std::move_only_function<void()> body)>;

  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10),
                        ThreadFactory start_thread = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(Job job);
  std::size_t threads() const;

 private:
  void worker();
  ThreadFactory start_thread_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Job> queue_;
  std::size_t threads_ = 0;  // started and not yet ended
  std::size_t idle_ = 0;
  bool stopping_ = false;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
};

class Runtime {
 public:
  // Called with the exception of a detached task that failed.
  using FailureHandler = std::function<void(std::exception_ptr)>;

  explicit Runtime(unsigned task_threads = 0, BlockingPool::ThreadFactory blocking_threads = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A fresh strand on the task pool: each spawned task gets its own.
  asio::any_io_executor make_strand();

  // Starts a detached task. An exception that escapes it is handed to the failure handler and
  // counted; it is never swallowed.
  void spawn(Task<void> task);

  // Starts a task and hands its outcome to `done` exactly once: its value, or the exception
  // that escaped it, or std::future_error(broken_promise) when the runtime shuts down first.
  template <class T>
  void spawn(Task<T> task, std::move_only_function<void(std::expected<T, std::exception_ptr>)> done);

  // Runs `f` on the blocking pool and resumes the awaiting task with its result (or exception;
  // std::system_error when the pool has no thread and can start none).
  // g++ 12 relocates a class temporary of a co_await expression bytewise, which breaks objects
  // that point into themselves (short std::string, many closures holding one): pass a named
  // function object, moved in, never a temporary.
  template <class F>
  Task<std::invoke_result_t<F&>> blocking(F f);

  // For plain threads (job threads, the start-up thread): runs a task and waits for its result.
  // Never call it from a task: it would block a pool thread.
  template <class T>
  T block_on(Task<T> task);

  void set_failure_handler(FailureHandler h);
  std::size_t failed_tasks() const { return failed_.load(); }

  // Stops the pools; tasks not yet finished are destroyed (their completions see broken_promise).
  void shutdown();

  BlockingPool& blocking_pool() { return blocking_; }

 private:
  void report(std::exception_ptr e);

  asio::thread_pool pool_;
  BlockingPool blocking_;
  std::mutex handler_m_;
  FailureHandler handler_;
  std::atomic<std::size_t> failed_{0};
  std::atomic<bool> down_{false};
};

// Sleeps on the awaiting task's own executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// An asynchronous mutex that may be held across waits. Waiters get the lock in arrival order,
// handed over directly by the unlocking side.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

// A single-permit wake signal. signal() wakes one waiting task; with nobody waiting the wake-up
// is kept (at most one) and the next wait returns at once.
class WakeSignal {
 public:
  // True when woken by a signal (or a kept one), false when the time ran out.
  Task<bool> wait_for(std::chrono::steady_clock::duration timeout);
  void signal();
  bool pending() const;

 private:
  struct Waiter;
  mutable std::mutex m_;
  bool stored_ = false;
  // Weak: a waiter belongs to its task and dies with it, even when its runtime is torn down.
  std::deque<std::weak_ptr<Waiter>> waiters_;
};

// ---- templates -------------------------------------------------------------------------------

template <class T>
void Runtime::spawn(Task<T> task, std::move_only_function<void(std::expected<T, std::exception_ptr>)> done) {
  // The outcome travels through a shared slot so that a task destroyed unfinished (shutdown)
  // still answers: the slot's destructor sends broken_promise.
  struct Slot {
    std::move_only_function<void(std::expected<T, std::exception_ptr>)> done;
    void finish(std::expected<T, std::exception_ptr> r) {
      if (done) std::exchange(done, nullptr)(std::move(r));
    }
    ~Slot() {
      if (done)
        finish(std::unexpected(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise))));
    }
  };
  auto slot = std::make_shared<Slot>(std::move(done));
  auto wrapper = [](Task<T> t, std::shared_ptr<Slot> s) -> Task<void> {
    std::expected<T, std::exception_ptr> r = std::unexpected(std::exception_ptr{});
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        r.emplace();
      } else {
        r = co_await std::move(t);
      }
    } catch (...) {
      r = std::unexpected(std::current_exception());
    }
    s->finish(std::move(r));
  };
  if (down_.load()) return;  // slot's destructor answers with broken_promise
  asio::co_spawn(make_strand(), wrapper(std::move(task), slot), asio::detached);
}

template <class F>
Task<std::invoke_result_t<F&>> Runtime::blocking(F f) {
  using R = std::invoke_result_t<F&>;
  using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // The function stays in this frame and the initiation captures only plain pointers, since the
  // initiation is itself such a temporary. The frame outlives the job: the job holds the handler
  // that owns the frame until it posts the outcome.
  F* fn = &f;
  auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                               void(std::expected<Out, std::exception_ptr>)>(
      [this, fn](auto handler) {
        blocking_.submit([fn, handler = std::move(handler)](std::exception_ptr refused) mutable {
          F& job = *fn;
          std::expected<Out, std::exception_ptr> r = std::unexpected(refused);
          if (!refused) {
            try {
              if constexpr (std::is_void_v<R>) {
                job();
                r = Out{};
              } else {
                r = job();
              }
            } catch (...) {
              r = std::unexpected(std::current_exception());
            }
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable { handler(std::move(r)); });
        });
      },
      asio::use_awaitable);
  if (!outcome) std::rethrow_exception(outcome.error());
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

template <class T>
T Runtime::block_on(Task<T> task) {
  std::promise<std::conditional_t<std::is_void_v<T>, std::monostate, T>> p;
  auto fut = p.get_future();
  spawn<T>(std::move(task), [&p](std::expected<T, std::exception_ptr> r) {
    if (!r) {
      p.set_exception(r.error());
    } else if constexpr (std::is_void_v<T>) {
      p.set_value({});
    } else {
      p.set_value(std::move(*r));
    }
  });
  if constexpr (std::is_void_v<T>) {
    fut.get();
  } else {
    return fut.get();
  }
}

}  // namespace ulvo::rt
