/*
 * Tests the shared backup status and account record. serialize_backup_status must produce a fixed
 * twelve-key JSON with exact escaping. WebcastBackupState handles are bound to a runtime executor
 * and share one record, which is read and changed through coroutines such as update_backup_status,
 * backup_status_snapshot, current_backup_auth and replace_backup_auth. Concurrent writers must not
 * lose updates. The status and account locks, reached through the probe, must be independent, and
 * a waiter must suspend rather than block the thread.
 */
#include "webcast_backup/state.hpp"

#include "backup_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <limits>
#include <vector>

namespace lumo::backup {

namespace {

using namespace std::chrono_literals;

// The serialized form of a default WebcastBackupStatus: all twelve keys in a fixed order, booleans
// false and every optional field null. Later tests compare snapshots against it.
constexpr const char* kInitialJson =
    R"({"enabled":false,"online":false,"serverUrl":null,"userId":null,"username":null,"lastPollAt":null,)"
    R"("lastUploadAt":null,"lastJobId":null,"lastJobStatus":null,"lastZipBytes":null,"lastMessage":null,"lastError":null})";

TEST(SerializeBackupStatus, InitialRecordHasAllTwelveKeys) {
  EXPECT_EQ(serialize_backup_status(WebcastBackupStatus{}), kInitialJson);
}

// Covers the edge values: the largest uint64 must print as exact digits, non-ASCII text passes
// through unescaped, and a zero timestamp stays a number.
TEST(SerializeBackupStatus, FullRecordEscapingAndNumbers) {
  WebcastBackupStatus s;
  s.enabled = true;
  s.online = true;
  s.server_url = "https://backup.example.com/base";
  s.user_id = std::numeric_limits<std::uint64_t>::max();
  s.username = "Ngọc Ánh";
  s.last_poll_at = 0;  // a clock before 1970 gives 0, which is a value, not null
  s.last_upload_at = 1700000000123;
  s.last_job_id = "job-1";
  s.last_job_status = "completed";
  s.last_zip_bytes = 42;
  s.last_message = "Đã upload zip backup lên server.";
  using namespace std::string_literals;
  s.last_error = "say \"hi\"\\path\nline\ttab\x01\x1f\b\f\r\0/end"s;
  EXPECT_EQ(serialize_backup_status(s),
            R"({"enabled":true,"online":true,"serverUrl":"https://backup.example.com/base",)"
            R"("userId":18446744073709551615,"username":"Ngọc Ánh","lastPollAt":0,"lastUploadAt":1700000000123,)"
            R"("lastJobId":"job-1","lastJobStatus":"completed","lastZipBytes":42,)"
            R"("lastMessage":"Đã upload zip backup lên server.",)"
            R"("lastError":"say \"hi\"\\path\nline\ttab\u0001\u001f\b\f\r\u0000/end"})");
}

// The fixture's state is bound to the runtime's executor, and each test drives its coroutines to
// completion with run_sync.
class BackupState : public ::testing::Test {
 protected:
  async::Runtime rt{2};
  WebcastBackupState state{rt.executor()};
};

TEST_F(BackupState, StartsEmptyAndHandlesShareOneRecord) {
  EXPECT_EQ(run_sync(rt, current_backup_auth(state)), std::nullopt);
  EXPECT_EQ(serialize_backup_status(run_sync(rt, backup_status_snapshot(state))), kInitialJson);

  // Copying the handle shares the record rather than duplicating it: writes made through other are
  // read back through state.
  WebcastBackupState other = state;
  auto set_message = [](WebcastBackupStatus& s) { s.last_message = "x"; };
  run_sync(rt, update_backup_status(other, set_message));
  EXPECT_EQ(run_sync(rt, backup_status_snapshot(state)).last_message, "x");

  BackupAuth auth{"https://a.example", "tok", 7, std::nullopt};
  run_sync(rt, replace_backup_auth(other, auth));
  EXPECT_EQ(run_sync(rt, current_backup_auth(state)), auth);

  // A fresh state is a separate record: nothing carries over.
  WebcastBackupState fresh(rt.executor());
  EXPECT_EQ(run_sync(rt, current_backup_auth(fresh)), std::nullopt);
  EXPECT_EQ(run_sync(rt, backup_status_snapshot(fresh)), WebcastBackupStatus{});
}

TEST_F(BackupState, UpdateReturnsAPrivateCopyAndKeepsUnnamedFields) {
  auto first = [](WebcastBackupStatus& s) {
    s.last_zip_bytes = 10;
    s.last_job_id = "a";
  };
  auto second = [](WebcastBackupStatus& s) { s.online = true; };
  // Each update returns the record as it stood right after its own change. Fields the change does
  // not touch keep their earlier values.
  const WebcastBackupStatus after_first = run_sync(rt, update_backup_status(state, first));
  const WebcastBackupStatus after_second = run_sync(rt, update_backup_status(state, second));
  EXPECT_FALSE(after_first.online);  // the earlier copy is not reached by the later change
  EXPECT_TRUE(after_second.online);
  EXPECT_EQ(after_second.last_zip_bytes, 10u);
  EXPECT_EQ(after_second.last_job_id, "a");
}

// Four writer kinds are each spawned twice and run 100 updates apiece. Each counter must therefore
// reach 2 × 100 = 200 if no read-modify-write is lost; kind 3 only sets fixed values.
TEST_F(BackupState, ConcurrentWritersKeepEveryFieldAndEveryIncrement) {
  std::vector<std::future<void>> tasks;
  auto writer = [this](int which) -> Task<void> {
    for (int i = 0; i < 100; ++i) {
      auto change = [which](WebcastBackupStatus& s) {
        switch (which) {
          case 0: s.last_zip_bytes = s.last_zip_bytes.value_or(0) + 1; break;
          case 1: s.last_poll_at = s.last_poll_at.value_or(0) + 1; break;
          case 2: s.last_message = s.last_message.value_or("") + "m"; break;
          case 3: s.last_job_id = "job"; s.enabled = true; break;
        }
      };
      co_await update_backup_status(state, change);
      // Posting back to the executor between updates lets other writers interleave, instead of one
      // coroutine running all its iterations in a row.
      co_await async::asio::post(co_await async::asio::this_coro::executor, async::asio::use_awaitable);
    }
  };
  for (int w = 0; w < 4; ++w)
    for (int copies = 0; copies < 2; ++copies)
      tasks.push_back(async::asio::co_spawn(rt.executor(), writer(w), async::asio::use_future));
  // The 60-second bound keeps a deadlock or lost wakeup from hanging the suite.
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(60s), std::future_status::ready);
  const auto s = run_sync(rt, backup_status_snapshot(state));
  EXPECT_EQ(s.last_zip_bytes, 200u);
  EXPECT_EQ(s.last_poll_at, 200u);
  EXPECT_EQ(s.last_message, std::string(200, 'm'));
  EXPECT_EQ(s.last_job_id, "job");
  EXPECT_TRUE(s.enabled);
}

// On a one-thread runtime, holding the account lock here would make the status update and read
// never finish if they also needed that lock.
TEST(BackupStateLocks, StatusReadsDoNotWaitForTheAccountLock) {
  async::Runtime rt(1);
  WebcastBackupState state(rt.executor());
  run_sync(rt, [&]() -> Task<void> {
    auto held = co_await WebcastBackupStateProbe::auth(state).lock();
    // With the account lock taken elsewhere, status reads and writes still complete.
    auto change = [](WebcastBackupStatus& s) { s.online = true; };
    co_await update_backup_status(state, change);
    const auto snap = co_await backup_status_snapshot(state);
    EXPECT_TRUE(snap.online);
  }());
}

// The status lock is held while a reader and a second task are spawned. The second task can only
// run if the waiting reader has given up the single thread.
TEST(BackupStateLocks, AWaitingStatusReaderYieldsItsThread) {
  async::Runtime rt(1);
  WebcastBackupState state(rt.executor());
  std::atomic<bool> read_done = false;
  std::atomic<bool> other_ran = false;
  bool read_waited = false;
  run_sync(rt, [&]() -> Task<void> {
    auto held = co_await WebcastBackupStateProbe::status(state).lock();
    rt.spawn([&]() -> Task<void> {
      co_await backup_status_snapshot(state);
      read_done = true;
    });
    rt.spawn([&]() -> Task<void> {
      other_ran = true;
      co_return;
    });
    while (!other_ran) co_await async::sleep_for(1ms);
    // read_done still being false here proves the reader was held back by the lock rather than
    // finishing early.
    read_waited = !read_done;
    // Releasing lets the pending reader finish. The loop after this waits for it, so no spawned
    // task outlives the captured locals.
    held.release();
    while (!read_done) co_await async::sleep_for(1ms);
  }());
  EXPECT_TRUE(read_waited);
}

}  // namespace
}  // namespace lumo::backup
