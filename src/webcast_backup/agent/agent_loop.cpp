// The agent with the real steps: the backup channel, the studio store export, the upload and the
// failure report, and the runtime's timers.
#include "webcast_backup/agent/agent.hpp"

#include "webcast_backup/channel/channel.hpp"
#include "webcast_backup/export/export.hpp"
#include "webcast_backup/upload/upload.hpp"

namespace lumo::backup {

namespace {

async::Task<Result<std::optional<DesktopBackupJob>>> channel_session(WebcastBackupState state, BackupAuth auth) {
  auto outcome = co_await run_backup_socket(std::move(state), std::move(auth));
  if (!outcome) co_return fail(std::move(outcome.error()));
  co_return std::move(outcome->job);
}

async::Task<bool> wait_on_timer(std::chrono::seconds d) {
  co_await async::sleep_for(d);
  co_return true;
}

async::Task<bool> wait_for_handover(WebcastBackupState state) {
  co_await wait_for_backup_auth_handover(std::move(state));
  co_return true;
}

Result<std::string> export_studio_store() { return collect_webcast_mate_state(); }

}  // namespace

async::Task<void> backup_agent_loop(WebcastBackupState state) {
  AgentSteps steps;
  steps.session = channel_session;
  steps.collect = export_studio_store;
  steps.upload = upload_backup_zip;
  steps.report = report_backup_failure;
  steps.wait = wait_on_timer;
  steps.wait_for_account = [state] { return wait_for_handover(state); };
  co_await run_backup_agent(std::move(state), std::move(steps));
}

}  // namespace lumo::backup
