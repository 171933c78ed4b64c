// The background backup agent: waits for an account, keeps a channel session open with growing
// retry delays after failures, and answers every assigned job with an uploaded archive or a
// failure report, all shown in the status record.
#pragma once

#include "common/async/runtime.hpp"
#include "common/result.hpp"
#include "webcast_backup/messages/messages.hpp"
#include "webcast_backup/export/export.hpp"
#include "webcast_backup/state.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::backup {

// The next wait after a failed channel session, 5 to 60 s: 60 at once for an error that names
// HTTP 401/403/404 or an invalid token, else twice the previous delay.
std::uint64_t retry_delay_secs(std::uint64_t previous, std::string_view error);

// True when an export error names none of the studio's store names (it can then go to the server
// and the pages as it is).
bool is_plain_job_message(std::string_view error);

// What the pages see when the export names the studio's store (the server is told that the studio
// application is not installed, in the export's own words).
inline constexpr const char* kStudioNotReady = "Máy này chưa sẵn sàng để backup dữ liệu Webcast Mate.";

// The steps of a cycle, so that tests can stand in for the server, the studio and the clock.
struct AgentSteps {
  // One channel session: the job the server assigned, nullopt when it ended without one, or the
  // session's error text.
  std::function<async::Task<Result<std::optional<DesktopBackupJob>>>(WebcastBackupState, BackupAuth)> session;
  // The export; blocking, run on the blocking pool.
  std::function<Result<std::string>()> collect;
  std::function<async::Task<Status>(BackupAuth, std::string job_id, std::string archive)> upload;
  std::function<async::Task<Status>(BackupAuth, std::string job_id, std::string message)> report;
  // Waits; false ends the loop (a test's way to stop it).
  std::function<async::Task<bool>(std::chrono::seconds)> wait;
  // Waits, without an account, until a page hands one over; false ends the loop likewise.
  std::function<async::Task<bool>()> wait_for_account;
};

// Runs cycles until `steps.wait` or `steps.wait_for_account` answers false.
async::Task<void> run_backup_agent(WebcastBackupState state, AgentSteps steps);

// The agent with the real channel, export, upload, report and timers; never returns.
async::Task<void> backup_agent_loop(WebcastBackupState state);

}  // namespace lumo::backup
