// AsyncLock hand-off: one task releases while the next waiter is queued, and that waiter resumes.
#include "common/async/lock.hpp"
#include "common/async/runtime.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace {

using namespace lumo::async;

constexpr int kHandoffsPerBatch = 1000;

// Two tasks alternate on the lock: each holds it across one yield, so the other is always queued
// when it is released, and every release is a hand-off to a suspended waiter.
void BM_AsyncLockHandoff(benchmark::State& state) {
  Runtime rt(static_cast<unsigned>(state.range(0)), 1);
  AsyncLock lock(rt.executor());
  std::atomic<std::int64_t> handoff_ns_total = 0;
  for (auto _ : state) {
    std::atomic<Clock::rep> released_at = 0;
    auto contender = [&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      for (int i = 0; i < kHandoffsPerBatch / 2; ++i) {
        auto guard = co_await lock.lock();
        const auto since = released_at.exchange(0);
        if (since != 0) handoff_ns_total += (Clock::now().time_since_epoch().count() - since);
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        released_at = Clock::now().time_since_epoch().count();
        guard.release();
      }
    };
    auto a = boost::asio::co_spawn(rt.executor(), contender, boost::asio::use_future);
    auto b = boost::asio::co_spawn(rt.executor(), contender, boost::asio::use_future);
    a.get();
    b.get();
  }
  state.SetItemsProcessed(state.iterations() * kHandoffsPerBatch);
  state.counters["handoff_ns"] = benchmark::Counter(
      static_cast<double>(handoff_ns_total.load()) / static_cast<double>(state.iterations() * kHandoffsPerBatch));
}
BENCHMARK(BM_AsyncLockHandoff)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: lock and release with nobody waiting.
void BM_AsyncLockUncontended(benchmark::State& state) {
  Runtime rt(1, 1);
  AsyncLock lock(rt.executor());
  for (auto _ : state) {
    auto body = [&]() -> Task<void> {
      for (int i = 0; i < kHandoffsPerBatch; ++i) {
        auto guard = co_await lock.lock();
      }
    };
    boost::asio::co_spawn(rt.executor(), body, boost::asio::use_future).get();
  }
  state.SetItemsProcessed(state.iterations() * kHandoffsPerBatch);
}
BENCHMARK(BM_AsyncLockUncontended)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
