// Running backup tasks from a test thread, and reaching the state's locks.
#pragma once

#include "common/async/runtime.hpp"
#include "webcast_backup/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>

namespace lumo::backup {

// Reaches the state's locks, to hold one while showing that others do not wait for it.
struct WebcastBackupStateProbe {
  static async::AsyncLocked<WebcastBackupStatus>& status(WebcastBackupState& s) { return s.record_->status; }
  static async::AsyncLocked<std::optional<BackupAuth>>& auth(WebcastBackupState& s) { return s.record_->auth; }
};

// Waits for `task` on `rt`; a generous bound turns a deadlock into a failure, not a hang.
template <class T>
T run_sync(async::Runtime& rt, Task<T> task) {
  auto fut = async::asio::co_spawn(rt.executor(), std::move(task), async::asio::use_future);
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return fut.get();
}

}  // namespace lumo::backup
