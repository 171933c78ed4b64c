#include "common/async/lock.hpp"
#include "common/async/runtime.hpp"
#include "common/async/timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumo::async {
namespace {

using namespace std::chrono_literals;

// Runs `task` on `rt` and waits for it from the test thread. A generous bound turns a deadlock
// into a failure instead of a hung test run.
template <class T>
T run_sync(Runtime& rt, Task<T> task) {
  auto fut = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  if (fut.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();  // the task still references this frame's objects
  }
  return fut.get();
}

Task<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncLock, AdmitsFiftyQueuedWaitersInFifoOrder) {
  Runtime rt(1);
  AsyncLock lock(rt.executor());
  std::vector<int> order;
  run_sync(rt, [&]() -> Task<void> {
    auto holder = co_await lock.lock();
    std::atomic<int> waiting = 0;
    std::atomic<int> done = 0;
    for (int i = 0; i < 50; ++i) {
      rt.spawn([&, i]() -> Task<void> {
        ++waiting;  // one worker: this and the enqueue below happen in one uninterrupted step
        auto g = co_await lock.lock();
        order.push_back(i);
        co_await yield_once();  // hold across a suspension so the rest stay queued
        ++done;
      });
    }
    while (waiting < 50) co_await yield_once();
    holder.release();
    while (done < 50) co_await yield_once();
  }());
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(AsyncLock, ExcludesAcrossWorkerThreads) {
  Runtime rt(4);
  AsyncLock lock(rt.executor());
  long counter = 0;  // deliberately unsynchronised apart from the lock
  std::atomic<int> inside = 0, max_inside = 0;
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> Task<void> {
          for (int i = 0; i < 300; ++i) {
            auto g = co_await lock.lock();
            const int now = ++inside;
            int seen = max_inside.load();
            while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
            }
            const long before = counter;
            co_await yield_once();
            counter = before + 1;
            --inside;
          }
        },
        asio::use_future));
  }
  for (auto& f : tasks) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(counter, 8 * 300);
  EXPECT_EQ(max_inside.load(), 1);
}

TEST(AsyncLock, WaiterDoesNotBlockItsThread) {
  // One worker: if a waiter blocked the thread, the holder's timer and the unrelated task could
  // never run and this would deadlock.
  Runtime rt(1);
  AsyncLock lock(rt.executor());
  std::atomic<bool> unrelated_ran = false;
  std::atomic<bool> waiter_got_lock = false;
  bool unrelated_ran_while_held = false;
  run_sync(rt, [&]() -> Task<void> {
    auto holder = co_await lock.lock();
    rt.spawn([&]() -> Task<void> {
      auto g = co_await lock.lock();
      waiter_got_lock = true;
    });
    co_await yield_once();  // the waiter is now queued
    rt.spawn([&]() -> Task<void> {
      unrelated_ran = true;
      co_return;
    });
    while (!unrelated_ran) co_await sleep_for(1ms);
    unrelated_ran_while_held = !waiter_got_lock;
    holder.release();
    while (!waiter_got_lock) co_await sleep_for(1ms);
  }());
  EXPECT_TRUE(unrelated_ran_while_held);
}

TEST(AsyncLock, GuardReleasesOnScopeExitExceptionAndMove) {
  Runtime rt(2);
  AsyncLock lock(rt.executor());
  run_sync(rt, [&]() -> Task<void> {
    {
      auto g = co_await lock.lock();
      EXPECT_TRUE(g.owns_lock());
      EXPECT_FALSE(lock.try_lock().owns_lock());
    }
    EXPECT_TRUE(lock.try_lock().owns_lock());  // temporary guard released at once

    auto throws_while_holding = [&]() -> Task<void> {
      auto g = co_await lock.lock();
      throw std::runtime_error("boom");
    };
    bool caught = false;
    try {
      co_await throws_while_holding();
    } catch (const std::runtime_error&) {
      caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_TRUE(lock.try_lock().owns_lock());

    auto a = co_await lock.lock();
    AsyncLock::Guard b = std::move(a);
    EXPECT_FALSE(a.owns_lock());
    EXPECT_TRUE(b.owns_lock());
    b.release();
    b.release();  // a second release is a no-op, not a second unlock
    auto c = lock.try_lock();
    EXPECT_TRUE(c.owns_lock());
    EXPECT_FALSE(lock.try_lock().owns_lock());
  }());
}

TEST(AsyncLocked, GuardGivesAccessToTheValue) {
  struct Record {
    int a = 0;
    std::string b;
  };
  Runtime rt(4);
  AsyncLocked<Record> locked(rt.executor(), Record{1, "x"});
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> Task<void> {
          for (int i = 0; i < 100; ++i) {
            auto g = co_await locked.lock();
            const int before = g->a;
            co_await yield_once();
            (*g).a = before + 1;
          }
        },
        asio::use_future));
  }
  for (auto& f : tasks) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  const auto [a, b] = run_sync(rt, [&]() -> Task<std::pair<int, std::string>> {
    auto g = co_await locked.lock();
    co_return std::pair{g->a, g->b};
  }());
  EXPECT_EQ(a, 401);
  EXPECT_EQ(b, "x");
}

TEST(RunBlocking, ReturnsValuesRethrowsAndRunsOffTheWorkers) {
  Runtime rt(2, 2);
  run_sync(rt, [&]() -> Task<void> {
    bool fn_on_worker = true;
    const int v = co_await run_blocking(rt, [&] {
      fn_on_worker = rt.on_worker_thread();
      return 42;
    });
    EXPECT_EQ(v, 42);
    EXPECT_FALSE(fn_on_worker);
    EXPECT_TRUE(rt.on_worker_thread());  // resumed on the runtime, not on the pool

    int side = 0;
    co_await run_blocking(rt, [&] { side = 7; });
    EXPECT_EQ(side, 7);

    // Named first: g++ 12 frees a capturing lambda temporary inside co_await twice.
    auto copy_out = [s = std::string(1000, 'q')]() { return s; };
    const std::string moved = co_await run_blocking(rt, std::move(copy_out));
    EXPECT_EQ(moved.size(), 1000u);

    std::string what;
    try {
      co_await run_blocking(rt, []() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what, "disk on fire");
  }());
}

TEST(RunBlocking, BlockingWorkLeavesWorkersFree) {
  Runtime rt(1, 2);
  std::promise<void> release;
  auto released = release.get_future().share();
  run_sync(rt, [&]() -> Task<void> {
    std::atomic<bool> other_ran = false;
    rt.spawn([&]() -> Task<void> {
      // Blocks a pool thread until the worker has run another task.
      auto wait_for_release = [released] { released.wait(); };
      co_await run_blocking(rt, std::move(wait_for_release));
    });
    rt.spawn([&]() -> Task<void> {
      other_ran = true;
      release.set_value();
      co_return;
    });
    while (!other_ran) co_await sleep_for(1ms);
  }());
  EXPECT_EQ(released.wait_for(60s), std::future_status::ready);
}

TEST(Runtime, SpawnRunsDetachedAndSurvivesAThrowingTask) {
  Runtime rt(2);
  rt.spawn([]() -> Task<void> {
    throw std::runtime_error("expected in this test");
    co_return;
  });
  std::promise<int> result;
  rt.spawn([&]() -> Task<void> {
    co_await sleep_for(1ms);
    result.set_value(5);
  });
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 5);
  EXPECT_GE(rt.worker_count(), 2u);
}

TEST(Runtime, SleepForWaitsAtLeastTheDuration) {
  Runtime rt(1);
  const auto start = Clock::now();
  run_sync(rt, sleep_for(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(WithTimeout, ValueExceptionAndExpiry) {
  Runtime rt(2);
  run_sync(rt, [&]() -> Task<void> {
    auto quick = []() -> Task<int> { co_return 3; };
    EXPECT_EQ(co_await with_timeout(10s, quick()), std::optional<int>(3));

    // A task that fails within the limit reports its failure, not a time-out.
    auto failing = []() -> Task<int> {
      co_await sleep_for(1ms);
      throw std::runtime_error("refused");
    };
    std::string what;
    try {
      co_await with_timeout(10s, failing());
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what, "refused");

    // The slow task is cancelled: the whole wait ends long before its own sleep would.
    const auto start = Clock::now();
    auto slow = []() -> Task<int> {
      co_await sleep_for(60s);
      co_return 1;
    };
    EXPECT_EQ(co_await with_timeout(20ms, slow()), std::nullopt);
    EXPECT_LT(Clock::now() - start, 30s);

    auto slow_void = []() -> Task<void> { co_await sleep_for(60s); };
    EXPECT_FALSE(co_await with_timeout(20ms, slow_void()));
    auto quick_void = []() -> Task<void> { co_return; };
    EXPECT_TRUE(co_await with_timeout(10s, quick_void()));
  }());
}

}  // namespace
}  // namespace lumo::async
