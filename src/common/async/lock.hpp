// An asynchronous FIFO lock: a waiting coroutine is suspended (its thread is free for other work)
// and waiters are admitted in the order in which they began to wait.
#pragma once

#include "common/async/runtime.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <utility>

namespace lumo::async {

class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* owner) : owner_(owner) {}
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns_lock() const { return owner_ != nullptr; }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    AsyncLock* owner_ = nullptr;
  };

  // The lock's internal channel runs on `ex`; any executor of the runtime serves.
  explicit AsyncLock(asio::any_io_executor ex);
  AsyncLock();  // on the global runtime

  // Waits for the lock; the guard releases it when it goes out of scope.
  Task<Guard> lock();
  // Takes the lock only if it is free now.
  Guard try_lock();

 private:
  void unlock();
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// A value guarded by its own AsyncLock.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    Guard(AsyncLock::Guard g, T* value) : guard_(std::move(g)), value_(value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // Gives the lock up early; the value must not be touched afterwards.
    void release() { guard_.release(); }

   private:
    AsyncLock::Guard guard_;
    T* value_;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T initial) : value_(std::move(initial)) {}
  AsyncLocked(asio::any_io_executor ex, T initial) : lock_(std::move(ex)), value_(std::move(initial)) {}

  Task<Guard> lock() {
    auto g = co_await lock_.lock();
    co_return Guard(std::move(g), &value_);
  }

 private:
  AsyncLock lock_;
  T value_{};
};

}  // namespace lumo::async
