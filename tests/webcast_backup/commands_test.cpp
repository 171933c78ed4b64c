/*
 * Tests the backup commands against one shared WebcastBackupState: a table of server URLs through
 * normalize_server_url, then sync, clear and get-status as coroutine commands driven to completion
 * with run_sync. The state keeps the account and the status record under separate locks, so each
 * test reads both back with current_backup_auth and backup_status_snapshot after every step. Later
 * tests check that a sync's field checks run in a fixed order and that a failed sync writes
 * nothing. The last two tests reach the raw locks through WebcastBackupStateProbe to pin down
 * which lock each command holds while it waits.
 */
#include "webcast_backup/commands.hpp"

#include "backup_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace lumo::backup {
namespace {

using namespace std::chrono_literals;

// One table row: `name` becomes the test-name suffix, and `expected` holds either the normalized
// URL or the failure message.
struct UrlCase {
  const char* name;
  std::string input;
  Result<std::string> expected;
};

// Parser faults come back behind a fixed prefix, so each row spells out only the URL parser's own
// reason text.
std::string invalid(const char* parser_text) { return std::string("serverUrl không hợp lệ: ") + parser_text; }

class NormalizeServerUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(NormalizeServerUrl, StoresThePageTextOrNamesTheFault) {
  const auto& c = GetParam();
  EXPECT_EQ(normalize_server_url(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeServerUrl,
    ::testing::Values(
        UrlCase{"spaces_and_trailing_slashes", "  https://backup.example.com///  ", "https://backup.example.com"},
        UrlCase{"unicode_white_space", "\xC2\xA0\t\xE3\x80\x80https://a.example/\xE2\x80\xA8\xC2\x85",
                "https://a.example"},
        UrlCase{"upper_case_scheme_kept", "HTTPS://Backup.Example.com/", "HTTPS://Backup.Example.com"},
        UrlCase{"base_path_kept", "https://example.com/api/v1//", "https://example.com/api/v1"},
        UrlCase{"query_and_fragment_kept", "http://127.0.0.1:8080/x?y=1#Z", "http://127.0.0.1:8080/x?y=1#Z"},
        UrlCase{"inner_slashes_kept", "http://localhost:3000//a//b/", "http://localhost:3000//a//b"},
        UrlCase{"empty", "", lumo::fail("Thiếu serverUrl để đồng bộ backup.")},
        UrlCase{"only_white_space", " \t\r\n\xE2\x80\x83", lumo::fail("Thiếu serverUrl để đồng bộ backup.")},
        UrlCase{"only_slashes", "////", lumo::fail("Thiếu serverUrl để đồng bộ backup.")},
        UrlCase{"white_space_around_slashes", "  //  ", lumo::fail("Thiếu serverUrl để đồng bộ backup.")},
        UrlCase{"scheme_only", "https://", lumo::fail(invalid("empty host"))},
        UrlCase{"ipv4_and_port_without_scheme", "192.168.1.5:8080", lumo::fail(invalid("relative URL without a base"))},
        UrlCase{"path_only", "/api", lumo::fail(invalid("relative URL without a base"))},
        UrlCase{"bad_port", "http://example.com:99999", lumo::fail(invalid("invalid port number"))},
        UrlCase{"bad_ipv6", "http://[::1", lumo::fail(invalid("invalid IPv6 address"))},
        UrlCase{"ftp", "ftp://example.com", lumo::fail("serverUrl phải dùng http hoặc https.")},
        UrlCase{"ws", "ws://example.com", lumo::fail("serverUrl phải dùng http hoặc https.")},
        UrlCase{"wss", "wss://example.com", lumo::fail("serverUrl phải dùng http hoặc https.")},
        UrlCase{"host_and_port_without_scheme", "localhost:8080", lumo::fail("serverUrl phải dùng http hoặc https.")}),
    [](const auto& info) { return std::string(info.param.name); });

class BackupCommands : public ::testing::Test {
 protected:
  // Moves the arguments into the command and blocks on `rt` until it finishes; a user id of 0
  // counts as missing.
  Result<WebcastBackupStatus> sync(std::string url, std::string token, std::uint64_t user,
                                   std::optional<std::string> name) {
    return run_sync(rt, webcast_backup_sync_auth(state, std::move(url), std::move(token), user, std::move(name)));
  }
  std::optional<BackupAuth> auth() { return run_sync(rt, current_backup_auth(state)); }
  WebcastBackupStatus status() { return run_sync(rt, backup_status_snapshot(state)); }

  // Declared before `state` so the runtime exists when `state` takes its executor; members are
  // built in declaration order.
  async::Runtime rt{2};
  WebcastBackupState state{rt.executor()};
};

// URL, token and name are all trimmed, including the no-break space and newline around the token.
// The returned status is what a later snapshot reads, with online false and no times yet.
TEST_F(BackupCommands, SyncStoresTrimmedAccountAndReportsIt) {
  auto r = sync(" https://backup.example.com/base/ ", "\xC2\xA0 tok-123 \n", 42, "  Lan Anh ");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(auth(), (BackupAuth{"https://backup.example.com/base", "tok-123", 42, "Lan Anh"}));
  EXPECT_EQ(serialize_backup_status(*r),
            R"({"enabled":true,"online":false,"serverUrl":"https://backup.example.com/base","userId":42,)"
            R"("username":"Lan Anh","lastPollAt":null,"lastUploadAt":null,"lastJobId":null,"lastJobStatus":null,)"
            R"("lastZipBytes":null,"lastMessage":"Đã đồng bộ phiên backup với desktop app.","lastError":null})");
  EXPECT_EQ(status(), *r);
}

// Each of a blank name (with an ideographic space), an empty name and no name ends up as no
// username, both in the result and in the stored account.
TEST_F(BackupCommands, BlankOrMissingUserNameMeansNone) {
  for (std::optional<std::string> name : {std::optional<std::string>(" \t\xE3\x80\x80 "), std::optional<std::string>(""),
                                          std::optional<std::string>()}) {
    auto r = sync("http://localhost:8080", "t", 1, name);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->username, std::nullopt);
    EXPECT_EQ(auth()->username, std::nullopt);
  }
}

// Each row carries a fault in an earlier field as well as in later ones. The expected message
// shows the order: URL missing, then scheme, then token, then user id, then the URL parse.
TEST_F(BackupCommands, FirstFaultWinsAndAFailedSyncChangesNothing) {
  ASSERT_TRUE(sync("https://good.example", "good", 5, "me").has_value());
  // Changes the status away from its default, so the comparison below would see a failed sync that
  // reset the record.
  auto mark = [](WebcastBackupStatus& s) { s.last_job_id = "kept"; };
  run_sync(rt, update_backup_status(state, mark));
  const auto auth_before = auth();
  const auto status_before = status();

  struct Case {
    std::string url, token;
    std::uint64_t user;
    std::string error;
  };
  const Case cases[] = {
      {"", "  ", 0, "Thiếu serverUrl để đồng bộ backup."},
      {"ftp://x.example", "", 0, "serverUrl phải dùng http hoặc https."},
      {"https://ok.example", " \xC2\xA0 ", 0, "Thiếu overlay token để đồng bộ backup."},
      {"https://ok.example", "tok", 0, "Thiếu userId để đồng bộ backup."},
      {"https://", "tok", 9, "serverUrl không hợp lệ: empty host"},
  };
  for (const auto& c : cases) {
    // Labels any failure in this iteration with the expected message.
    SCOPED_TRACE(c.error);
    auto r = sync(c.url, c.token, c.user, "other");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // The earlier good account and the marked status stay exactly as they were after every failed
    // sync.
    EXPECT_EQ(auth(), auth_before);
    EXPECT_EQ(status(), status_before);
  }
}

// A sync clears `online` and `last_error` and rewrites the message, while poll and upload times,
// job and zip size stay as the agent left them.
TEST_F(BackupCommands, SyncResetsOnlineAndErrorButKeepsEarlierWork) {
  auto agent_was_busy = [](WebcastBackupStatus& s) {
    s.online = true;
    s.last_poll_at = 111;
    s.last_upload_at = 222;
    s.last_job_id = "job-7";
    s.last_job_status = "completed";
    s.last_zip_bytes = 333;
    s.last_error = "old error";
    s.last_message = "old message";
  };
  // Sets the status before any account exists; the syncs below must keep these fields.
  run_sync(rt, update_backup_status(state, agent_was_busy));
  ASSERT_TRUE(sync("https://a.example", "t1", 1, std::nullopt).has_value());
  // Syncing again, even with another account, replaces it and writes the status every time.
  auto r = sync("https://b.example", "t2", 2, "b");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(auth(), (BackupAuth{"https://b.example", "t2", 2, "b"}));
  EXPECT_TRUE(r->enabled);
  EXPECT_FALSE(r->online);
  EXPECT_EQ(r->server_url, "https://b.example");
  EXPECT_EQ(r->user_id, 2u);
  EXPECT_EQ(r->username, "b");
  EXPECT_EQ(r->last_poll_at, 111u);
  EXPECT_EQ(r->last_upload_at, 222u);
  EXPECT_EQ(r->last_job_id, "job-7");
  EXPECT_EQ(r->last_job_status, "completed");
  EXPECT_EQ(r->last_zip_bytes, 333u);
  EXPECT_EQ(r->last_error, std::nullopt);
  EXPECT_EQ(r->last_message, "Đã đồng bộ phiên backup với desktop app.");
}

// Clearing drops the account, the account fields in the status, the job id, the job status and the
// error. Times and zip size survive, shown here as 1, 2 and 3.
TEST_F(BackupCommands, ClearForgetsAccountAndJobButKeepsTimesAndSize) {
  ASSERT_TRUE(sync("https://a.example", "t", 1, "u").has_value());
  auto agent_work = [](WebcastBackupStatus& s) {
    s.online = true;
    s.last_poll_at = 1;
    s.last_upload_at = 2;
    s.last_zip_bytes = 3;
    s.last_job_id = "j";
    s.last_job_status = "failed";
    s.last_error = "e";
  };
  // The agent's work lands after the sync, so the clear below is what has to forget the job
  // fields.
  run_sync(rt, update_backup_status(state, agent_work));
  for (int round = 0; round < 2; ++round) {  // the second clear finds no account and does the same
    auto r = run_sync(rt, webcast_backup_clear_auth(state));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(auth(), std::nullopt);
    EXPECT_EQ(serialize_backup_status(*r),
              R"({"enabled":false,"online":false,"serverUrl":null,"userId":null,"username":null,"lastPollAt":1,)"
              R"("lastUploadAt":2,"lastJobId":null,"lastJobStatus":null,"lastZipBytes":3,)"
              R"("lastMessage":"Đã xóa phiên backup desktop.","lastError":null})");
  }
}

// On a fresh state the command returns the default record and writes nothing.
TEST_F(BackupCommands, GetStatusReturnsTheRecordAndChangesNothing) {
  auto r = run_sync(rt, webcast_backup_get_status(state));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, WebcastBackupStatus{});
  // The JSON object has 12 members: enabled, online, the three account fields, two times, the two
  // job fields, the zip size, the message and the error.
  EXPECT_EQ(to_json(*r).size(), 12u);
  EXPECT_EQ(status(), WebcastBackupStatus{});
}

// On a one-thread runtime, tasks switch only at co_await, so the order below is fixed. The spawned
// sync writes the account, then waits for the status lock held here. It can only be observed
// between those steps if it released the account lock first.
TEST(BackupCommandLocks, SyncReleasesTheAccountBeforeTakingTheStatusLock) {
  async::Runtime rt(1);
  WebcastBackupState state(rt.executor());
  std::atomic<bool> sync_done = false;
  run_sync(rt, [&]() -> Task<void> {
    // Holds the status lock through the probe until release() below.
    auto status_held = co_await WebcastBackupStateProbe::status(state).lock();
    // Captures by reference; the outer task outlives it because it waits on `sync_done` before
    // returning.
    rt.spawn([&]() -> Task<void> {
      auto r = co_await webcast_backup_sync_auth(state, "https://a.example", "tok", 3, std::nullopt);
      EXPECT_TRUE(r.has_value());
      sync_done = true;
    });
    // The account is replaced while the sync waits for the status lock, and reading it works:
    // the sync holds no lock while it waits.
    std::optional<BackupAuth> seen;
    // Each sleep yields the single thread to the spawned sync; reading the account would wait
    // forever if the sync still held its lock.
    while (!seen) {
      co_await async::sleep_for(1ms);
      seen = co_await current_backup_auth(state);
    }
    // The sync has stored the account but cannot finish while the status lock is held here.
    EXPECT_FALSE(sync_done);
    EXPECT_EQ(seen->overlay_token, "tok");
    // Lets the waiting sync take the status lock and finish.
    status_held.release();
    while (!sync_done) co_await async::sleep_for(1ms);
  }());
  // The sync's status write landed after the lock was freed.
  EXPECT_TRUE(run_sync(rt, backup_status_snapshot(state)).enabled);
}

// Holds the account lock in the only task on a one-thread runtime. If get-status waited for that
// lock, the test would hang instead of finishing.
TEST(BackupCommandLocks, GetStatusCompletesWhileTheAccountLockIsHeld) {
  async::Runtime rt(1);
  WebcastBackupState state(rt.executor());
  run_sync(rt, [&]() -> Task<void> {
    // Held until the task ends, across the get-status call.
    auto auth_held = co_await WebcastBackupStateProbe::auth(state).lock();
    auto r = co_await webcast_backup_get_status(state);
    EXPECT_TRUE(r.has_value());
  }());
}

}  // namespace
}  // namespace lumo::backup
