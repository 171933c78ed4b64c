// The asynchronous runtime: C++20 coroutines on Boost.Asio.
//
// One io_context served by one worker thread per logical processor, plus a separate pool for
// blocking work. The GUI (main) thread is never a runtime thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumo::async {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

using Clock = std::chrono::steady_clock;

class Runtime {
 public:
  // workers == 0 means one per logical processor.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, started on first use and alive until the process ends.
  static Runtime& global();

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // True on one of this runtime's worker threads.
  bool on_worker_thread() const;

  // Starts `make_task()` (a callable returning Task<void>) detached. Nobody awaits it; an exception
  // that escapes the task is written to standard error and otherwise dropped.
  template <class F>
  void spawn(F&& make_task) {
    asio::co_spawn(io_, std::forward<F>(make_task), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "detached task failed: %s\n", ex.what());
      } catch (...) {
        std::fprintf(stderr, "detached task failed\n");
      }
    });
  }

  // Stops the workers and joins them; pending tasks are abandoned. Called by the destructor.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

// Runs `fn()` on the runtime's blocking pool and resumes the awaiting coroutine on its own executor
// with the result; an exception thrown by `fn` is rethrown in the awaiting coroutine.
//
// Deliberately not coroutines: g++ 12 destroys a capturing-lambda or brace-initialised aggregate
// temporary that appears inside a co_await expression twice, and a coroutine here would need one.
// Callers have the same constraint: pass a named lambda (`auto work = [s] {...};
// co_await run_blocking(std::move(work));`), not a lambda written inside the co_await, when it
// captures anything with a destructor. The returned awaitable starts the work only when awaited.
template <class F>
auto run_blocking(Runtime& rt, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return asio::co_spawn(
      rt.blocking_pool(), [f = std::move(fn)]() mutable -> Task<R> { co_return f(); }, asio::use_awaitable);
}

template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  return run_blocking(Runtime::global(), std::move(fn));
}

// Suspends the calling coroutine for `d` on the monotonic clock.
Task<void> sleep_for(Clock::duration d);

}  // namespace lumo::async
