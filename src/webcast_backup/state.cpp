/*
 * Implements the shared backup record's operations. Each free function takes a handle by value,
 * awaits one of the record's two locks, copies or edits the guarded value in memory, and drops the
 * lock before returning. The hand-over channel holds at most one message and links
 * replace_backup_auth to the agent's single wait. to_json maps the status record to its camelCase
 * JSON object, field by field in declaration order.
 */
#include "webcast_backup/state.hpp"

#include <utility>

namespace lumo::backup {

WebcastBackupState::WebcastBackupState() : WebcastBackupState(async::Runtime::global().executor()) {}

// Every copy of this handle shares the one Record through the shared_ptr, so all pages and the
// agent see the same account and status.
WebcastBackupState::WebcastBackupState(async::asio::any_io_executor ex)
    : record_(std::make_shared<Record>(std::move(ex))) {}

Task<std::optional<BackupAuth>> current_backup_auth(WebcastBackupState state) {
  auto auth = co_await state.record_->auth.lock();
  // The copy is taken while the guard is held, so the caller never sees a half-replaced account.
  std::optional<BackupAuth> copy = *auth;
  co_return copy;
}

Task<void> replace_backup_auth(WebcastBackupState state, std::optional<BackupAuth> auth) {
  // This is read before `auth` is moved into the record below.
  const bool handed_over = auth.has_value();
  {
    // The guard lives only inside this block, so the `auth` lock is already released when the
    // hand-over message is sent.
    auto guarded = co_await state.record_->auth.lock();
    *guarded = std::move(auth);
  }
  // A message already waiting covers this hand-over too.
  if (handed_over) (void)state.record_->handed_over.try_send(boost::system::error_code{});
}

Task<void> wait_for_backup_auth_handover(WebcastBackupState state) {
  co_await state.record_->handed_over.async_receive(async::asio::use_awaitable);
}

Task<WebcastBackupStatus> update_backup_status(WebcastBackupState state,
                                               std::function<void(WebcastBackupStatus&)> change) {
  auto status = co_await state.record_->status.lock();
  change(*status);
  WebcastBackupStatus copy = *status;
  co_return copy;
}

Task<WebcastBackupStatus> backup_status_snapshot(WebcastBackupState state) {
  auto status = co_await state.record_->status.lock();
  WebcastBackupStatus copy = *status;
  co_return copy;
}

namespace {

template <class T>
json::Json or_null(const std::optional<T>& v) {
  // An engaged value becomes its JSON value and an empty one becomes null; for example,
  // last_zip_bytes of 2048 gives 2048, and none gives null.
  return v ? json::Json(*v) : json::Json(nullptr);
}

}  // namespace

json::Json to_json(const WebcastBackupStatus& s) {
  json::Json j = json::Json::object();
  j["enabled"] = s.enabled;
  j["online"] = s.online;
  j["serverUrl"] = or_null(s.server_url);
  j["userId"] = or_null(s.user_id);
  j["username"] = or_null(s.username);
  j["lastPollAt"] = or_null(s.last_poll_at);
  j["lastUploadAt"] = or_null(s.last_upload_at);
  j["lastJobId"] = or_null(s.last_job_id);
  j["lastJobStatus"] = or_null(s.last_job_status);
  j["lastZipBytes"] = or_null(s.last_zip_bytes);
  j["lastMessage"] = or_null(s.last_message);
  j["lastError"] = or_null(s.last_error);
  return j;
}

std::string serialize_backup_status(const WebcastBackupStatus& status) { return json::write_compact(to_json(status)); }

}  // namespace lumo::backup
