/*
 * Tests the backup agent loop by swapping each of its steps (server session, export, upload,
 * failure report, timer wait and account wait) for lambdas that pop scripted results and record
 * every call in order. The loop ends when a wait step returns false, which the Script does once
 * `max_waits` waits have been counted. Each wait also snapshots the shared WebcastBackupState's
 * status, so tests check what the agent showed at that moment. retry_delay_secs and
 * is_plain_job_message are tested on their own as plain functions.
 */
#include "webcast_backup/agent/agent.hpp"

#include "webcast_backup/backup_test_support.hpp"
#include "support/ws_script_server.hpp"
#include "webcast_backup/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>

namespace lumo::backup {
namespace {

using namespace std::chrono_literals;
using lumo::testing::run_task;
using SessionEnd = Result<std::optional<DesktopBackupJob>>;

TEST(RetryDelay, DoublesUpToAMinuteAndJumpsForRefusals) {
  std::uint64_t d = 5;
  std::vector<std::uint64_t> waits;
  // This message has "HTTP error: 401", not "HTTP 401", so it counts as an ordinary failure: 5
  // doubles to 10, 20, 40, then 80 is held at 60.
  for (int i = 0; i < 5; ++i) waits.push_back(d = retry_delay_secs(d, "Ket noi backup WS that bai: HTTP error: 401 Unauthorized"));
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{10, 20, 40, 60, 60}));
  // Refusal matching ignores case ("Http 404", "INVALID TOKEN") and finds the words inside longer
  // text ("x http 403 y"). Any match jumps straight to 60.
  for (const char* refusal : {"HTTP 401", "x http 403 y", "Http 404", "INVALID TOKEN", "invalid to\u212aen"})
    EXPECT_EQ(retry_delay_secs(5, refusal), 60u) << refusal;
  // A zero delay restarts at the 5-second floor. UINT64_MAX is held to 60 rather than wrapping
  // when doubled.
  EXPECT_EQ(retry_delay_secs(0, "x"), 5u);
  EXPECT_EQ(retry_delay_secs(UINT64_MAX, "x"), 60u);
}

TEST(PlainJobMessage, StoreNamesAreNotPlain) {
  // A store file name or the studio's name makes a message not plain, whatever its case
  // ("SOURCESTORE.JSON").
  for (const char* named : {"Không tìm thấy effect config trong WBStore.", "bad EffectConfigStore.json",
                            "SOURCESTORE.JSON gone", "Webcast Mate is missing"})
    EXPECT_FALSE(is_plain_job_message(named)) << named;
  // A hyphenated "webcast-mate" and an ordinary Windows path in a localized message stay plain.
  for (const char* plain : {"disk full", "Không đọc được file C:\\x.png: denied", "webcast-mate"})
    EXPECT_TRUE(is_plain_job_message(plain)) << plain;
}

// Stands in for the server, the studio and the clock; the loop stops when the script runs out.
struct Script {
  // Guards every queue and record below, because steps may run on runtime threads while the test
  // reads them.
  std::mutex mutex;
  // When this queue is empty, the session step ends without a job instead of failing.
  std::deque<SessionEnd> sessions;
  // The string "throw" makes collect throw, so a test can check how the agent handles an exception
  // from the exporter.
  std::deque<Result<std::string>> exports;
  std::deque<Status> uploads;
  std::vector<std::chrono::seconds> waits;
  std::vector<std::string> calls;
  std::vector<WebcastBackupStatus> at_waits;  // the status when each wait began
  // The budget shared by timer waits and account waits; the wait that reaches it returns false.
  std::size_t max_waits = 1;
  std::size_t account_waits = 0;  // waits for a hand-over, each counted in max_waits too
  std::function<void()> on_session;  // runs inside each session

  // The steps are bound to this Script and to `state`, so each wait can snapshot the agent's
  // status before recording.
  AgentSteps steps(WebcastBackupState state) {
    AgentSteps s;
    s.session = [this](WebcastBackupState, BackupAuth auth) -> async::Task<SessionEnd> {
      // The hook runs before the mutex is taken, so a hook that changes the agent's state does not
      // run under the Script's lock.
      if (on_session) on_session();
      std::lock_guard lock(mutex);
      calls.push_back("session " + auth.server_url);
      SessionEnd next = sessions.empty() ? SessionEnd(std::nullopt) : sessions.front();
      if (!sessions.empty()) sessions.pop_front();
      co_return next;
    };
    s.collect = [this]() -> Result<std::string> {
      std::lock_guard lock(mutex);
      calls.push_back("export");
      auto next = exports.front();
      exports.pop_front();
      if (next && *next == "throw") throw std::runtime_error("boom");
      return next;
    };
    s.upload = [this](BackupAuth, std::string id, std::string zip) -> async::Task<Status> {
      std::lock_guard lock(mutex);
      calls.push_back("upload " + id + " " + std::to_string(zip.size()));
      auto next = uploads.front();
      uploads.pop_front();
      co_return next;
    };
    s.report = [this](BackupAuth, std::string id, std::string message) -> async::Task<Status> {
      std::lock_guard lock(mutex);
      calls.push_back("report " + id + ": " + message);
      co_return fail("the report's own failure is dropped");
    };
    // Returns true while fewer than max_waits waits are recorded. For example, with max_waits 3
    // the third wait returns false and the loop ends.
    s.wait = [this, state](std::chrono::seconds d) -> async::Task<bool> {
      auto snapshot = co_await backup_status_snapshot(state);
      std::lock_guard lock(mutex);
      waits.push_back(d);
      at_waits.push_back(snapshot);
      co_return waits.size() < max_waits;
    };
    // Counts against the same budget as timer waits: with max_waits 3 and no account, three
    // account waits end the loop.
    s.wait_for_account = [this, state]() -> async::Task<bool> {
      auto snapshot = co_await backup_status_snapshot(state);
      std::lock_guard lock(mutex);
      ++account_waits;
      at_waits.push_back(snapshot);
      co_return waits.size() + account_waits < max_waits;
    };
    return s;
  }
};

// The fields are the server URL, token, user id 7 and username "streamer", as the tests read them
// back from the status.
BackupAuth account() { return BackupAuth{"https://backup.lumolumo.vn", "tok", 7, "streamer"}; }

struct Agent : ::testing::Test {
  WebcastBackupState state;
  Script script;
  // Sets the wait budget, then drives the agent to its end on the calling thread.
  void run(std::size_t waits) {
    script.max_waits = waits;
    run_task(run_backup_agent(state, script.steps(state)));
  }
};

// With no account, only wait_for_account runs: three of them use up a budget of 3, and the status
// stays default.
TEST_F(Agent, WithoutAnAccountWaitsForAHandOverAndLeavesTheStatus) {
  run(3);
  EXPECT_EQ(script.account_waits, 3u);
  EXPECT_TRUE(script.waits.empty()) << "no timer runs without an account";
  EXPECT_TRUE(script.calls.empty());
  EXPECT_EQ(script.at_waits.back(), WebcastBackupStatus{});
}

TEST_F(Agent, AHandedOverAccountWakesTheWaitingAgent) {
  // A two-thread runtime lets the agent sleep in a real handover wait while the test thread
  // changes the account.
  async::Runtime rt(2, 1);
  WebcastBackupState local(rt.executor());
  Script s;
  s.max_waits = 1;  // the wait after the first session ends the loop
  auto steps = s.steps(local);
  std::atomic<int> account_waits = 0;
  std::promise<void> asleep;
  // Replaces the scripted account wait with a real one. The promise tells the test that the agent
  // has reached it.
  steps.wait_for_account = [&account_waits, &asleep, local]() -> async::Task<bool> {
    if (++account_waits == 1) asleep.set_value();
    co_await wait_for_backup_auth_handover(local);
    co_return true;
  };
  auto agent = async::asio::co_spawn(rt.executor(), run_backup_agent(local, std::move(steps)), async::asio::use_future);
  ASSERT_EQ(asleep.get_future().wait_for(60s), std::future_status::ready);
  // A cleared account wakes nobody; a handed-over one wakes the agent, which starts its cycle.
  run_sync(rt, webcast_backup_clear_auth(local));
  // A zero-length wait checks that the agent is still asleep after the account was cleared.
  EXPECT_EQ(agent.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(run_sync(rt, webcast_backup_sync_auth(local, "https://backup.lumolumo.vn", "tok", 7, std::nullopt)));
  ASSERT_EQ(agent.wait_for(60s), std::future_status::ready);
  agent.get();
  // One account wait, then one session without a job, then a 5 s timer wait that returns false
  // because max_waits is 1.
  EXPECT_EQ(account_waits.load(), 1);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"session https://backup.lumolumo.vn"}));
  EXPECT_EQ(s.waits, (std::vector<std::chrono::seconds>{5s}));
  EXPECT_EQ(s.at_waits[0].server_url, "https://backup.lumolumo.vn");
}

// A handover is remembered until it is taken: two replacements before any waiter leave one
// pending, which the first wait consumes. The second waiter then blocks through a clear and wakes
// on the next account.
TEST(AccountHandOver, IsKeptForAWaiterThatComesLater) {
  async::Runtime rt(2, 1);
  WebcastBackupState state(rt.executor());
  run_sync(rt, replace_backup_auth(state, account()));
  run_sync(rt, replace_backup_auth(state, account()));  // a second one adds nothing
  run_sync(rt, wait_for_backup_auth_handover(state));
  auto second = async::asio::co_spawn(rt.executor(), wait_for_backup_auth_handover(state), async::asio::use_future);
  run_sync(rt, replace_backup_auth(state, std::nullopt));
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  run_sync(rt, replace_backup_auth(state, account()));
  EXPECT_EQ(second.wait_for(60s), std::future_status::ready);
}

// Trace: three failed sessions wait 10, 20 and 40 s; the jobless session resets the delay to 5 s;
// the next failure doubles it to 10 s. at_waits[0] follows the first failure and at_waits[3]
// follows the jobless session.
TEST_F(Agent, FailedSessionsWaitLongerAndASessionWithoutAJobResetsTheDelay) {
  run_task(replace_backup_auth(state, account()));
  for (int i = 0; i < 3; ++i) script.sessions.push_back(fail("Ket noi backup WS that bai: reset"));
  script.sessions.push_back(SessionEnd(std::nullopt));
  script.sessions.push_back(fail("again"));
  run(5);
  EXPECT_EQ(script.waits, (std::vector<std::chrono::seconds>{10s, 20s, 40s, 5s, 10s}));
  const auto& failed = script.at_waits[0];
  EXPECT_TRUE(failed.enabled);
  EXPECT_FALSE(failed.online);
  EXPECT_EQ(failed.server_url, "https://backup.lumolumo.vn");
  EXPECT_EQ(failed.user_id, 7u);
  EXPECT_EQ(failed.username, "streamer");
  EXPECT_TRUE(failed.last_poll_at.has_value());
  EXPECT_EQ(failed.last_error, "Ket noi backup WS that bai: reset");
  EXPECT_EQ(failed.last_message, "Không kết nối được route backup trên server.");
  const auto& waiting = script.at_waits[3];
  EXPECT_TRUE(waiting.online);
  EXPECT_FALSE(waiting.last_error.has_value());
  EXPECT_EQ(waiting.last_message, "Desktop app đang online và chờ job backup.");
}

TEST_F(Agent, AJobIsExportedAndUploaded) {
  run_task(replace_backup_auth(state, account()));
  script.sessions.push_back(SessionEnd(DesktopBackupJob{"job-9", std::nullopt, "full"}));
  script.exports.push_back(std::string(1234, 'z'));
  script.uploads.push_back(Status{});
  // While the archive is built the status shows the job as processing.
  std::optional<WebcastBackupStatus> during;
  auto steps = script.steps(state);
  auto collect = steps.collect;
  // Wraps collect so that the status can be captured while the export is under way.
  steps.collect = [&, collect] {
    during = run_task(backup_status_snapshot(state));
    return collect();
  };
  script.max_waits = 1;
  run_task(run_backup_agent(state, std::move(steps)));
  ASSERT_TRUE(during);
  EXPECT_EQ(during->last_job_id, "job-9");
  EXPECT_EQ(during->last_job_status, "processing");
  EXPECT_EQ(during->last_message, "Đang tạo zip cho job job-9.");
  EXPECT_EQ(script.calls, (std::vector<std::string>{"session https://backup.lumolumo.vn", "export", "upload job-9 1234"}));
  EXPECT_EQ(script.waits, (std::vector<std::chrono::seconds>{5s}));
  const auto& done = script.at_waits[0];
  EXPECT_TRUE(done.online);
  EXPECT_EQ(done.last_job_status, "completed");
  EXPECT_EQ(done.last_zip_bytes, 1234u);
  ASSERT_TRUE(done.last_upload_at && done.last_poll_at);
  // The upload time is not earlier than the poll time of the same cycle.
  EXPECT_GE(*done.last_upload_at, *done.last_poll_at);
  EXPECT_EQ(done.last_message, "Đã upload zip backup lên server.");
  EXPECT_FALSE(done.last_error.has_value());
}

// One job per cycle. Job a fails with a plain message that is reported as is. Job b's store-named
// error is reported as kWebcastMateNotInstalled and shown as kStudioNotReady, with no last_error.
// Job c's upload failure is reported and shows the agent offline. Job d's exception is reported as
// a join failure. Every cycle then waits 5 s.
TEST_F(Agent, FailedExportsAndUploadsAreReportedAndShown) {
  run_task(replace_backup_auth(state, account()));
  script.sessions = {SessionEnd(DesktopBackupJob{"a", "queued", std::nullopt}),
                     SessionEnd(DesktopBackupJob{"b", std::nullopt, std::nullopt}),
                     SessionEnd(DesktopBackupJob{"c", std::nullopt, std::nullopt}),
                     SessionEnd(DesktopBackupJob{"d", std::nullopt, std::nullopt})};
  script.exports = {fail("disk full"), fail("Không tìm thấy effect config trong WBStore."), std::string("zip"),
                    std::string("throw")};
  script.uploads = {fail("Upload zip thất bại (HTTP 500): later")};
  run(4);
  EXPECT_EQ(script.calls, (std::vector<std::string>{
                              "session https://backup.lumolumo.vn", "export", "report a: disk full",
                              "session https://backup.lumolumo.vn", "export", "report b: " + std::string(kWebcastMateNotInstalled),
                              "session https://backup.lumolumo.vn", "export", "upload c 3",
                              "report c: Upload zip thất bại (HTTP 500): later",
                              "session https://backup.lumolumo.vn", "export", "report d: Exporter task join failed: boom"}));
  EXPECT_EQ(script.waits, (std::vector<std::chrono::seconds>{5s, 5s, 5s, 5s}));

  const auto& plain = script.at_waits[0];
  EXPECT_TRUE(plain.online);
  EXPECT_EQ(plain.last_job_id, "a");
  EXPECT_EQ(plain.last_job_status, "failed");
  EXPECT_EQ(plain.last_error, "disk full");
  EXPECT_EQ(plain.last_message, "Không tạo được zip backup từ máy local.");

  const auto& store = script.at_waits[1];
  EXPECT_TRUE(store.online);
  EXPECT_EQ(store.last_job_status, "failed");
  EXPECT_FALSE(store.last_error.has_value());
  EXPECT_EQ(store.last_message, kStudioNotReady);

  const auto& upload = script.at_waits[2];
  EXPECT_FALSE(upload.online);
  EXPECT_EQ(upload.last_error, "Upload zip thất bại (HTTP 500): later");
  EXPECT_EQ(upload.last_message, "Upload zip backup thất bại.");
  EXPECT_FALSE(upload.last_zip_bytes.has_value());

  EXPECT_EQ(script.at_waits[3].last_error, "Exporter task join failed: boom");
}

TEST_F(Agent, AnAccountChangedMidCycleIsUsedFromTheNextCycle) {
  run_task(replace_backup_auth(state, account()));
  // Changes the account while the first session is still running; the next cycle's session and
  // status use the new one, and its missing username clears the old one.
  script.on_session = [this] {
    run_task(replace_backup_auth(state, BackupAuth{"https://other.vn", "t2", 8, std::nullopt}));
  };
  run(2);
  EXPECT_EQ(script.calls, (std::vector<std::string>{"session https://backup.lumolumo.vn", "session https://other.vn"}));
  EXPECT_EQ(script.at_waits[1].server_url, "https://other.vn");
  EXPECT_EQ(script.at_waits[1].user_id, 8u);
  EXPECT_FALSE(script.at_waits[1].username.has_value());
}

}  // namespace
}  // namespace lumo::backup
