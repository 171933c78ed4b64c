/*
 * Runs the backup agent's endless cycle. Each pass reads the account and records it in the status,
 * then runs one channel session through AgentSteps. A failed session leads to a retry after a
 * growing delay. A session without a job is followed by a short pause. A job is exported on the
 * blocking pool, then either uploaded or reported to the server as failed. Every outcome is
 * written to the shared status through write_status. Every wait comes from steps, and a false
 * answer from one ends the loop.
 */
#include "webcast_backup/agent/agent.hpp"

#include "common/text/case.hpp"
#include "common/time.hpp"

#include <algorithm>
#include <exception>
#include <limits>

namespace lumo::backup {

namespace {

using namespace std::chrono_literals;

// Retry delays in seconds for failed sessions: start at 5, double, and stop growing at 60.
constexpr std::uint64_t kFirstDelay = 5;
constexpr std::uint64_t kLongestDelay = 60;
// The pause after any cycle that reached the server, with or without a job.
constexpr auto kAfterCycle = 5s;

// The last_message texts written for the matching outcomes below.
constexpr const char* kSessionFailed = "Không kết nối được route backup trên server.";
constexpr const char* kWaitingForJob = "Desktop app đang online và chờ job backup.";
constexpr const char* kExportFailed = "Không tạo được zip backup từ máy local.";
constexpr const char* kUploaded = "Đã upload zip backup lên server.";
constexpr const char* kUploadFailed = "Upload zip backup thất bại.";

// Lower-cases the text once with Unicode rules, then looks for each word as a substring. The words
// must already be lower-case, so an error with "HTTP 401" matches "http 401".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  const std::string lower = text::to_lower_unicode(text);
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// Runs the export on the blocking pool; an export that throws is an export error.
async::Task<Result<std::string>> export_archive(const AgentSteps& steps) {
  // The local copy is what gets moved into run_blocking, leaving steps.collect in place for later
  // cycles.
  auto collect = steps.collect;
  try {
    co_return co_await async::run_blocking(std::move(collect));
  } catch (const std::exception& e) {
    co_return fail(std::string("Exporter task join failed: ") + e.what());
  } catch (...) {
    co_return fail(std::string("Exporter task join failed: unknown failure"));
  }
}

// One status write; the returned copy is of no use to the agent.
async::Task<void> write_status(WebcastBackupState state, std::function<void(WebcastBackupStatus&)> change) {
  (void)co_await update_backup_status(std::move(state), std::move(change));
}

}  // namespace

// For example, a previous delay of 5 gives 10, 40 gives 60 (capped), and 0 gives 5 (floor). The
// overflow check keeps a huge previous value from wrapping to a small product.
std::uint64_t retry_delay_secs(std::uint64_t previous, std::string_view error) {
  if (contains_any(error, {"http 401", "http 403", "http 404", "invalid token"})) return kLongestDelay;
  const std::uint64_t doubled =
      previous > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : previous * 2;
  return std::min(std::max(doubled, kFirstDelay), kLongestDelay);
}

bool is_plain_job_message(std::string_view error) {
  return !contains_any(error, {"wbstore", "effectconfigstore.json", "sourcestore.json", "webcast mate"});
}

async::Task<void> run_backup_agent(WebcastBackupState state, AgentSteps steps) {
  std::uint64_t retry_delay = kFirstDelay;
  for (;;) {
    auto account = co_await current_backup_auth(state);
    if (!account) {
      // Asleep until a hand-over: the status stays as the commands left it.
      retry_delay = kFirstDelay;
      if (!co_await steps.wait_for_account()) co_return;
      continue;
    }
    const BackupAuth auth = *account;
    {
      const std::uint64_t now = unix_millis_now();
      auto start = [&auth, now](WebcastBackupStatus& s) {
        s.enabled = true;
        s.last_poll_at = now;
        s.server_url = auth.server_url;
        s.user_id = auth.user_id;
        s.username = auth.username;
      };
      // Marks the account as enabled and polled before the session starts, so the pages show it
      // while connecting.
      co_await write_status(state, std::move(start));
    }

    auto ended = co_await steps.session(state, auth);
    if (!ended) {
      const std::string error = ended.error();
      // Starting from 5, successive failures wait 10, 20, 40, then 60 seconds each time.
      retry_delay = retry_delay_secs(retry_delay, error);
      auto failed = [&error](WebcastBackupStatus& s) {
        s.online = false;
        s.last_error = error;
        s.last_message = kSessionFailed;
      };
      co_await write_status(state, std::move(failed));
      if (!co_await steps.wait(std::chrono::seconds(retry_delay))) co_return;
      continue;
    }
    // Any session that ends without an error resets the backoff.
    retry_delay = kFirstDelay;
    // An empty job means the session ended without an assignment. The agent shows itself as online
    // and waiting, then reconnects after the pause.
    if (!*ended) {
      auto waiting = [](WebcastBackupStatus& s) {
        s.online = true;
        s.last_error.reset();
        s.last_message = kWaitingForJob;
      };
      co_await write_status(state, std::move(waiting));
      if (!co_await steps.wait(kAfterCycle)) co_return;
      continue;
    }

    const DesktopBackupJob job = **ended;
    {
      // A job that arrives without a status is shown as "processing".
      const std::string job_status = job.status.value_or("processing");
      auto started = [&job, &job_status](WebcastBackupStatus& s) {
        s.online = true;
        s.last_error.reset();
        s.last_job_id = job.id;
        s.last_job_status = job_status;
        s.last_message = "Đang tạo zip cho job " + job.id + ".";
      };
      co_await write_status(state, std::move(started));
    }

    auto archive = co_await export_archive(steps);
    if (!archive) {
      const std::string error = archive.error();
      // An error naming the studio's store files goes to the server as kWebcastMateNotInstalled
      // and is kept out of last_error, so the pages show kStudioNotReady instead of the raw text.
      const bool plain = is_plain_job_message(error);
      std::string message = plain ? error : std::string(kWebcastMateNotInstalled);
      (void)co_await steps.report(auth, job.id, std::move(message));
      auto failed = [&job, &error, plain](WebcastBackupStatus& s) {
        s.online = true;
        s.last_job_id = job.id;
        s.last_job_status = "failed";
        if (plain) s.last_error = error;
        else s.last_error.reset();
        s.last_message = plain ? kExportFailed : kStudioNotReady;
      };
      co_await write_status(state, std::move(failed));
      if (!co_await steps.wait(kAfterCycle)) co_return;
      continue;
    }

    // Taken before the archive is moved into the upload.
    const std::uint64_t bytes = archive->size();
    auto uploaded = co_await steps.upload(auth, job.id, std::move(*archive));
    if (uploaded) {
      const std::uint64_t now = unix_millis_now();
      auto done = [&job, bytes, now](WebcastBackupStatus& s) {
        s.online = true;
        s.last_error.reset();
        s.last_job_id = job.id;
        s.last_job_status = "completed";
        s.last_zip_bytes = bytes;
        s.last_upload_at = now;
        s.last_message = kUploaded;
      };
      co_await write_status(state, std::move(done));
    } else {
      const std::string error = uploaded.error();
      (void)co_await steps.report(auth, job.id, error);
      auto failed = [&job, &error](WebcastBackupStatus& s) {
        // Unlike an export failure, an upload failure marks the agent offline.
        s.online = false;
        s.last_error = error;
        s.last_job_id = job.id;
        s.last_job_status = "failed";
        s.last_message = kUploadFailed;
      };
      co_await write_status(state, std::move(failed));
    }
    // Reached after an upload, whether it succeeded or failed.
    if (!co_await steps.wait(kAfterCycle)) co_return;
  }
}

}  // namespace lumo::backup
