#include "base/runtime.hpp"
#include "wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace ulvo::rt;
namespace test = ulvo::test;
using namespace std::chrono_literals;

namespace {

TEST(Runtime, BlockOnReturnsValuesAndRethrows) {
  Runtime rt;
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(rt.block_on([]() -> Task<int> {
                 throw std::runtime_error("boom");
                 co_return 0;
               }()),
               std::runtime_error);
}

TEST(Runtime, BlockingWorkReturnsAndRethrowsIntoTheTask) {
  Runtime rt;
  auto t = [&]() -> Task<int> {
    int a = co_await rt.blocking([] { return 20; });
    try {
      co_await rt.blocking([]() -> int { throw std::logic_error("x"); });
    } catch (const std::logic_error&) {
      a += 1;
    }
    co_await rt.blocking([] {});
    co_return a + 1;
  };
  EXPECT_EQ(rt.block_on(t()), 22);
}

TEST(Runtime, BlockingWorkKeepsWhatItsFunctionHolds) {
  // Short strings point into themselves and shared pointers count their owners: both break when
  // a function object is copied bytewise on its way to the pool.
  Runtime rt;
  auto owner = std::make_shared<int>(7);
  auto t = [](Runtime* rt, std::shared_ptr<int> owner) -> Task<std::string> {
    std::string small = "abc", large(100, 'x');
    auto job = [owner, small, large] { return small + std::to_string(*owner) + std::to_string(large.size()); };
    co_return co_await rt->blocking(std::move(job));
  };
  EXPECT_EQ(rt.block_on(t(&rt, owner)), "abc7100");
  EXPECT_EQ(owner.use_count(), 1);
}

// Knows where it lives: a bytewise copy, or a second destruction, shows.
struct Probe {
  struct Log {
    int made = 0, destroyed = 0, misplaced = 0;
  };
  Log* log;
  const Probe* self = this;
  std::string text;
  Probe(Log* l, std::string t) : log(l), text(std::move(t)) { ++log->made; }
  Probe(Probe&& o) noexcept : log(o.log), text(std::move(o.text)) {
    if (o.self != &o) ++log->misplaced;
    ++log->made;
  }
  ~Probe() {
    if (self != this) ++log->misplaced;
    ++log->destroyed;
    self = nullptr;
  }
};

Task<std::string> probe_inner(std::shared_ptr<int> owner, Probe p) {
  co_return p.self == &p ? p.text + std::to_string(*owner) : "moved bytewise";
}
Task<std::string> probe_middle(std::shared_ptr<int> owner, Probe p) {
  co_return co_await probe_inner(std::move(owner), std::move(p));
}
Task<std::string> probe_outer(std::shared_ptr<int> owner, Probe::Log* log) {
  Probe p(log, "short");
  co_return co_await probe_middle(owner, std::move(p));
}

TEST(Runtime, CoroutineArgumentsMovedFromNamedObjectsArriveWhole) {
  // The request path hands its by-value parameters down through several coroutines like this.
  // g++ 12 gets it right for arguments moved from named objects and for constructor calls, but
  // builds a braced temporary of a co_await expression in one place, copies it bytewise and
  // destroys both: hence the house rule of naming such values before the co_await.
  Runtime rt;
  Probe::Log log;
  auto owner = std::make_shared<int>(7);
  EXPECT_EQ(rt.block_on(probe_outer(owner, &log)), "short7");
  EXPECT_EQ(log.misplaced, 0);
  EXPECT_EQ(log.made, log.destroyed);
  EXPECT_EQ(owner.use_count(), 1);
}

TEST(Runtime, LongBlockingWaitsDoNotStarveOthers) {
  // Many jobs that wait on a latch only release once all of them run at the same time: a pool
  // of fixed size smaller than the count would hang here.
  Runtime rt;
  constexpr int kJobs = 40;
  std::latch all(kJobs);
  std::atomic<int> done{0};
  // A coroutine's captures die with its lambda, so spawned tasks take what they use as arguments.
  auto job = [](Runtime* rt, std::latch* all) -> Task<void> {
    co_await rt->blocking([all] { all->arrive_and_wait(); });
  };
  for (int i = 0; i < kJobs; ++i)
    rt.spawn<void>(job(&rt, &all), [&](auto r) {
      if (r) done.fetch_add(1);
    });
  test::wait_until([&] { return done.load() >= kJobs; });
  EXPECT_EQ(done.load(), kJobs);
}

TEST(Runtime, ABlockingThreadTheSystemRefusesFailsTheTaskOrWaitsForARunningThread) {
  // Starts the first `allowed` threads, then refuses like a system out of threads.
  struct Factory {
    std::shared_ptr<std::atomic<int>> allowed;
    void operator()(std::move_only_function<void()> body) const {
      if (allowed->fetch_sub(1) <= 0) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
      std::thread(std::move(body)).detach();
    }
  };
  {
    // None can be made: the work fails with the reason, and shutdown does not wait for a
    // thread that was counted but never made.
    Runtime rt(2, Factory{std::make_shared<std::atomic<int>>(0)});
    auto t = [](Runtime* rt) -> Task<std::string> {
      try {
        co_await rt->blocking([] {});
        co_return "ran";
      } catch (const std::system_error& e) {
        co_return e.code() == std::errc::resource_unavailable_try_again ? "refused" : "other";
      }
    };
    EXPECT_EQ(rt.block_on(t(&rt)), "refused");
    EXPECT_EQ(rt.blocking_pool().threads(), 0u);
  }
  {
    // One runs: the job it cannot get a thread of its own for waits for it.
    Runtime rt(2, Factory{std::make_shared<std::atomic<int>>(1)});
    std::latch first_running(1), release(1);
    auto t = [](Runtime* rt, std::latch* running, std::latch* release) -> Task<int> {
      auto hold = [running, release] {
        running->count_down();
        release->wait();
        return 1;
      };
      co_return co_await rt->blocking(std::move(hold));
    };
    auto second = [](Runtime* rt) -> Task<int> { co_return co_await rt->blocking([] { return 2; }); };
    std::atomic<int> sum{0}, answers{0};
    rt.spawn<int>(t(&rt, &first_running, &release), [&](auto r) {
      sum += r.value_or(100);
      ++answers;
    });
    first_running.wait();
    rt.spawn<int>(second(&rt), [&](auto r) {
      sum += r.value_or(100);
      ++answers;
    });
    release.count_down();
    test::wait_until([&] { return answers.load() >= 2; });
    EXPECT_EQ(answers.load(), 2);
    EXPECT_EQ(sum.load(), 3);
    EXPECT_EQ(rt.blocking_pool().threads(), 1u);
  }
}

TEST(Runtime, DetachedTaskFailureIsReportedNotSwallowed) {
  Runtime rt;
  std::atomic<int> seen{0};
  rt.set_failure_handler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::runtime_error&) {
      seen.fetch_add(1);
    }
  });
  auto failing = []() -> Task<void> {
    throw std::runtime_error("lost?");
    co_return;
  };
  rt.spawn(failing());
  test::wait_until([&] { return seen.load() > 0; });
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(rt.failed_tasks(), 1u);
}

TEST(Runtime, UnfinishedTaskAnswersOnShutdown) {
  auto rt = std::make_unique<Runtime>();
  std::atomic<int> answers{0};
  bool broken = false;
  WakeSignal never;
  std::latch waiting(1);
  auto wait_forever = [](WakeSignal* s, std::latch* waiting) -> Task<int> {
    waiting->count_down();
    co_await s->wait_for(1h);
    co_return 1;
  };
  rt->spawn<int>(wait_forever(&never, &waiting), [&](std::expected<int, std::exception_ptr> r) {
    answers.fetch_add(1);
    if (!r) {
      try {
        std::rethrow_exception(r.error());
      } catch (const std::future_error&) {
        broken = true;
      }
    }
  });
  waiting.wait();
  rt->shutdown();
  rt.reset();
  EXPECT_EQ(answers.load(), 1);
  EXPECT_TRUE(broken);
}

TEST(AsyncMutex, FiftyContendersNeverOverlapAndKeepArrivalOrder) {
  // One task thread runs the contenders in the order they were started, each until it waits in
  // lock(), so that arrival order is known; they still overlap wherever the lock would let them,
  // as each holds it across a wait.
  Runtime rt(1);
  AsyncMutex m;
  std::atomic<int> inside{0}, max_inside{0};
  std::vector<int> order;
  std::mutex order_m;
  std::atomic<int> done{0};

  // Hold the lock while all contenders queue up, so that arrival order is known.
  auto first = rt.block_on([&]() -> Task<AsyncMutex::Guard> { co_return co_await m.lock(); }());
  std::atomic<int> queued{0};
  struct Shared {
    AsyncMutex& m;
    std::atomic<int>& inside;
    std::atomic<int>& max_inside;
    std::atomic<int>& queued;
    std::vector<int>& order;
    std::mutex& order_m;
  } sh{m, inside, max_inside, queued, order, order_m};
  auto contender = [](Shared* sh, int i) -> Task<void> {
    sh->queued.fetch_add(1);
    auto g = co_await sh->m.lock();
    int now = sh->inside.fetch_add(1) + 1;
    int prev = sh->max_inside.load();
    while (now > prev && !sh->max_inside.compare_exchange_weak(prev, now)) {
    }
    {
      std::lock_guard l(sh->order_m);
      sh->order.push_back(i);
    }
    co_await sleep_for(100us);  // held across a wait
    sh->inside.fetch_sub(1);
  };
  for (int i = 0; i < 50; ++i) {
    rt.spawn<void>(contender(&sh, i), [&](auto) { done.fetch_add(1); });
  }
  ASSERT_TRUE(test::wait_until([&] { return queued.load() == 50; }));
  first.release();
  test::wait_until([&] { return done.load() >= 50; });
  ASSERT_EQ(done.load(), 50);
  EXPECT_EQ(max_inside.load(), 1);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(WakeSignal, KeepsOneWakeUpWithoutAWaiter) {
  Runtime rt;
  WakeSignal s;
  s.signal();
  s.signal();  // at most one is kept
  auto t = [&]() -> Task<std::pair<bool, bool>> {
    bool a = co_await s.wait_for(10s);
    bool b = co_await s.wait_for(20ms);
    co_return std::pair{a, b};
  };
  auto [a, b] = rt.block_on(t());
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
}

TEST(WakeSignal, NoLostWakeUpUnderRaces) {
  // A signal sent at any moment around the start of a wait is either taken by that wait or kept
  // for the next one: the waiter never sleeps through it.
  Runtime rt(4);
  for (int round = 0; round < 300; ++round) {
    WakeSignal s;
    std::atomic<bool> go{false};
    std::thread signaller([&] {
      while (!go.load()) std::this_thread::yield();
      s.signal();
    });
    auto t = [&]() -> Task<bool> {
      go.store(true);
      bool first = co_await s.wait_for(5s);
      if (first) co_return true;
      co_return co_await s.wait_for(5s);
    };
    auto start = std::chrono::steady_clock::now();
    bool woken = rt.block_on(t());
    signaller.join();
    ASSERT_TRUE(woken) << "round " << round;
    // Woken by the signal, not by running out of time.
    ASSERT_LT(std::chrono::steady_clock::now() - start, 4s) << "round " << round;
  }
}

TEST(WakeSignal, SignalWakesAWaitingTaskEarly) {
  Runtime rt;
  WakeSignal s;
  std::atomic<int> result{-1};
  auto waiter = [](WakeSignal* s) -> Task<bool> { co_return co_await s->wait_for(30s); };
  rt.spawn<bool>(waiter(&s), [&](auto r) { result = r && *r ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  s.signal();
  test::wait_until([&] { return result.load() >= 0; });
  EXPECT_EQ(result.load(), 1);
}

}  // namespace
