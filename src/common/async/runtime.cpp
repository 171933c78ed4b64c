/*
 * Workers all run one io_context, kept open by a work guard, beside a separate blocking pool of at
 * least one thread; stop releases the guard, stops the context, joins the workers, then stops and
 * joins the pool.
 */
#include "common/async/runtime.hpp"

#include <algorithm>

namespace lumo::async {

namespace {
thread_local const Runtime* current_runtime = nullptr;
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
  // Zero picks the hardware thread count, with at least one.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      current_runtime = this;
      io_.run();
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    // A worker that calls stop() is not joined, since a thread cannot join itself.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

Runtime& Runtime::global() {
  // Deliberately leaked: detached tasks run until the process ends, and joining workers during
  // static destruction would race with them.
  static Runtime* rt = new Runtime();
  return *rt;
}

bool Runtime::on_worker_thread() const { return current_runtime == this; }

Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace lumo::async
