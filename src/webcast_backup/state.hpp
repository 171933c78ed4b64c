// The backup subsystem's one shared object: the account a page handed over and the status record
// that the pages poll and the background agent keeps up to date. Held in memory only.
#pragma once

#include "common/async/lock.hpp"
#include "common/json/json.hpp"
#include "common/time.hpp"  // unix_millis_now, the clock of the time stamps

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumo::backup {

using async::Task;

// The account in use. Written only by the sync and clear commands, which guarantee: server_url
// trimmed, without trailing '/', an http(s) URL; overlay_token trimmed and non-empty; user_id not
// 0; username, when present, trimmed and non-empty. Never sent anywhere as a whole.
struct BackupAuth {
  std::string server_url;
  std::string overlay_token;
  std::uint64_t user_id = 0;
  std::optional<std::string> username;

  bool operator==(const BackupAuth&) const = default;
};

// The status record; its JSON keys are the camelCase forms of these names, in this order.
struct WebcastBackupStatus {
  bool enabled = false;
  bool online = false;
  std::optional<std::string> server_url;
  std::optional<std::uint64_t> user_id;
  std::optional<std::string> username;
  std::optional<std::uint64_t> last_poll_at;    // Unix milliseconds
  std::optional<std::uint64_t> last_upload_at;  // Unix milliseconds
  std::optional<std::string> last_job_id;
  std::optional<std::string> last_job_status;
  std::optional<std::uint64_t> last_zip_bytes;
  std::optional<std::string> last_message;
  std::optional<std::string> last_error;

  bool operator==(const WebcastBackupStatus&) const = default;
};

// A handle to one shared record; copies are handles to the same record, which lives as long as
// the last handle. Two locks, `auth` and `status`, each held only for an in-memory copy or edit
// and never both at once.
class WebcastBackupState {
 public:
  // A fresh record (no account, initial status) whose locks run on the global runtime.
  WebcastBackupState();
  // The same with the locks on `ex` (any executor of a runtime).
  explicit WebcastBackupState(async::asio::any_io_executor ex);

 private:
  struct Record {
    explicit Record(async::asio::any_io_executor ex)
        : status(ex, WebcastBackupStatus{}), auth(ex, std::nullopt), handed_over(ex, 1) {}
    async::AsyncLocked<WebcastBackupStatus> status;
    async::AsyncLocked<std::optional<BackupAuth>> auth;
    // Holds one message after an account was handed over, until a waiter takes it.
    async::asio::experimental::concurrent_channel<void(boost::system::error_code)> handed_over;
  };
  friend struct WebcastBackupStateProbe;  // tests: holds a lock to show who waits for what
  friend Task<std::optional<BackupAuth>> current_backup_auth(WebcastBackupState state);
  friend Task<void> replace_backup_auth(WebcastBackupState state, std::optional<BackupAuth> auth);
  friend Task<WebcastBackupStatus> update_backup_status(WebcastBackupState state,
                                                        std::function<void(WebcastBackupStatus&)> change);
  friend Task<WebcastBackupStatus> backup_status_snapshot(WebcastBackupState state);
  friend Task<void> wait_for_backup_auth_handover(WebcastBackupState state);

  std::shared_ptr<Record> record_;
};

// A copy of the account, taken under the `auth` lock.
Task<std::optional<BackupAuth>> current_backup_auth(WebcastBackupState state);

// Replaces the account as a whole under the `auth` lock. Only the sync and clear commands call it.
// Handing over an account (not clearing it) wakes `wait_for_backup_auth_handover`.
Task<void> replace_backup_auth(WebcastBackupState state, std::optional<BackupAuth> auth);

// Returns once an account has been handed over: at once when one was handed over since the last
// return, else at the next hand-over. For one waiter, the agent; it reads the account afterwards
// (it may have been cleared again meanwhile). Waits without any timer.
Task<void> wait_for_backup_auth_handover(WebcastBackupState state);

// The one way to write the status: under the `status` lock, `change` edits the fields it names
// (it must only edit memory, never wait), then the whole record is copied and returned.
Task<WebcastBackupStatus> update_backup_status(WebcastBackupState state,
                                               std::function<void(WebcastBackupStatus&)> change);

// A copy of the status record, taken under the `status` lock.
Task<WebcastBackupStatus> backup_status_snapshot(WebcastBackupState state);

// {"enabled":…,"online":…,"serverUrl":…,"userId":…,"username":…,"lastPollAt":…,"lastUploadAt":…,
//  "lastJobId":…,"lastJobStatus":…,"lastZipBytes":…,"lastMessage":…,"lastError":…}; absent as null.
json::Json to_json(const WebcastBackupStatus& status);

// The compact JSON text of `to_json(status)`: no white space, only '"', '\' and control
// characters escaped, everything else as UTF-8.
std::string serialize_backup_status(const WebcastBackupStatus& status);

}  // namespace lumo::backup
