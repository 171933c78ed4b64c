#include "common/async/lock.hpp"

namespace lumo::async {

AsyncLock::AsyncLock(asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

AsyncLock::AsyncLock() : AsyncLock(Runtime::global().executor()) {}

// Holding the lock = one message in the capacity-1 channel. Senders that find it full queue in FIFO
// order inside the channel; unlock() takes the message out and so admits the next sender.
// A free lock is taken without suspending: try_send succeeds only when nobody holds the lock and
// nobody waits for it, so FIFO order is kept.
Task<AsyncLock::Guard> AsyncLock::lock() {
  if (channel_.try_send(boost::system::error_code{})) co_return Guard(this);
  co_await channel_.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Guard(this);
}

AsyncLock::Guard AsyncLock::try_lock() {
  if (channel_.try_send(boost::system::error_code{})) return Guard(this);
  return Guard();
}

void AsyncLock::unlock() { channel_.try_receive([](boost::system::error_code) {}); }

}  // namespace lumo::async
