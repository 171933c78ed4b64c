// Deadlines for tasks. Built on a parallel_group that waits for the first *completion*: the
// awaitable operator|| of Boost 1.81 waits for the first success and so ignores a branch that
// throws.
#pragma once

#include "common/async/runtime.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace lumo::async {

// Runs `task` with a time limit. Its value (or exception) when it finishes first; nullopt when the
// limit passes first, in which case the task is cancelled and awaited to its end (so a task must
// react to cancellation for the time-out to take effect; work in run_blocking cannot be cut short).
template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> with_timeout(Clock::duration limit, Task<T> task) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(task), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] != 0) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::optional<T>(std::move(value));
}

// The same for a task without a value: true when it finished within the limit.
inline Task<bool> with_timeout(Clock::duration limit, Task<void> task) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(task), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] != 0) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace lumo::async
