/*
 * Runs a batch of indexed calls on the calling thread and on pool helpers. run_in_parallel fills a
 * shared Batch, posts the helpers, then calls take_calls itself. Every taker claims indices from
 * the atomic counter and counts each finished call under the mutex. The caller waits on all_done
 * until done reaches count, then rethrows the first stored exception.
 */
#include "common/async/parallel.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace lumo::async {

namespace {

// Shared with the helpers, which may start after the batch is over: they then touch only `next`.
struct Batch {
  std::size_t count = 0;
  const std::function<void(std::size_t)>* fn = nullptr;  // valid until the last call has ended
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;
  std::exception_ptr error;
};

void take_calls(Batch& batch) {
  for (;;) {
    // fetch_add hands each index to one taker only; a helper that starts after the batch ends gets
    // an index past count and returns without touching fn.
    const std::size_t i = batch.next.fetch_add(1);
    if (i >= batch.count) return;
    std::exception_ptr error;
    try {
      (*batch.fn)(i);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(batch.mutex);
    if (error && !batch.error) batch.error = error;
    if (++batch.done == batch.count) batch.all_done.notify_all();
  }
}

}  // namespace

void run_in_parallel(asio::thread_pool& pool, unsigned helpers, std::size_t count,
                     const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  auto batch = std::make_shared<Batch>();
  batch->count = count;
  batch->fn = &fn;
  const std::size_t posted = std::min<std::size_t>(helpers, count - 1);
  for (std::size_t i = 0; i < posted; ++i) asio::post(pool, [batch] { take_calls(*batch); });
  take_calls(*batch);
  std::unique_lock lock(batch->mutex);
  batch->all_done.wait(lock, [&] { return batch->done == batch->count; });
  if (batch->error) std::rethrow_exception(batch->error);
}

}  // namespace lumo::async
