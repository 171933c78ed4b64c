#include "common/async/parallel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lumo::async {
namespace {

using namespace std::chrono_literals;

TEST(RunInParallel, EveryCallRunsOnceAndTheHelpersRunAtTheSameTime) {
  asio::thread_pool pool(2);
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  bool all_at_once = true;
  std::vector<int> runs(3, 0);
  std::set<std::thread::id> threads;
  run_in_parallel(pool, 2, 3, [&](std::size_t i) {
    std::unique_lock lock(m);
    ++runs[i];
    threads.insert(std::this_thread::get_id());
    // Each call waits until all three run: only three threads at once get past this.
    ++running;
    cv.notify_all();
    all_at_once = cv.wait_for(lock, 60s, [&] { return running == 3; }) && all_at_once;
  });
  EXPECT_TRUE(all_at_once);
  EXPECT_EQ(runs, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
  pool.join();
}

TEST(RunInParallel, TheCallerDoesAllTheWorkWhenThePoolIsBusy) {
  asio::thread_pool pool(1);
  std::promise<void> release;
  auto busy = release.get_future().share();
  asio::post(pool, [busy] { busy.wait(); });
  std::vector<std::thread::id> threads(5);
  run_in_parallel(pool, 4, 5, [&](std::size_t i) { threads[i] = std::this_thread::get_id(); });
  for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  release.set_value();  // the late helper then finds nothing left
  pool.join();
}

TEST(RunInParallel, AThrownErrorComesBackAfterEveryCallHasEnded) {
  asio::thread_pool pool(3);
  std::atomic<int> ended = 0;
  try {
    run_in_parallel(pool, 3, 8, [&](std::size_t i) {
      ++ended;
      if (i == 2) throw std::runtime_error("entry 2 failed");
    });
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "entry 2 failed");
  }
  EXPECT_EQ(ended.load(), 8);
  run_in_parallel(pool, 3, 0, [](std::size_t) { ADD_FAILURE() << "no call for an empty batch"; });
  pool.join();
}

}  // namespace
}  // namespace lumo::async
