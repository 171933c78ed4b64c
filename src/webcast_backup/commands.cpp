/*
 * Page commands that validate what the page sends, replace or clear the shared backup account, and
 * then rewrite the status record the page reads back. Each command finishes with the status it
 * left behind. In sync and clear, the account is replaced before the status is updated.
 */
#include "webcast_backup/commands.hpp"

#include "common/text/white_space.hpp"
#include "common/url/url.hpp"

#include <utility>

namespace lumo::backup {

Result<std::string> normalize_server_url(std::string_view server_url) {
  std::string_view text = text::trim_unicode_white_space(server_url);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return fail(kMissingServerUrl);
  auto parsed = url::parse(text);
  if (!parsed) return fail(kInvalidServerUrlPrefix + parsed.error());
  if (parsed->scheme() != "https" && parsed->scheme() != "http") return fail(kServerUrlScheme);
  return std::string(text);
}

Task<Result<WebcastBackupStatus>> webcast_backup_sync_auth(WebcastBackupState state, std::string server_url,
                                                           std::string overlay_token, std::uint64_t user_id,
                                                           std::optional<std::string> username) {
  auto url = normalize_server_url(server_url);
  if (!url) co_return fail(url.error());
  // The token is stored trimmed, and a blank token counts as missing.
  const std::string_view token = text::trim_unicode_white_space(overlay_token);
  if (token.empty()) co_return fail(kMissingOverlayToken);
  if (user_id == 0) co_return fail(kMissingUserId);
  std::optional<std::string> name;
  if (username) {
    const std::string_view trimmed = text::trim_unicode_white_space(*username);
    // A username that is only white space becomes nullopt rather than an empty name.
    if (!trimmed.empty()) name = std::string(trimmed);
  }

  BackupAuth auth;
  auth.server_url = std::move(*url);
  auth.overlay_token = std::string(token);
  auth.user_id = user_id;
  auth.username = name;
  std::optional<BackupAuth> new_auth = auth;
  // Reached only after every check has passed, so a failed sync never touches the account or the
  // status.
  co_await replace_backup_auth(state, std::move(new_auth));

  // Clears the previous error and leaves the job fields as they were. Syncing sets online to
  // false, so the page sees the account as not yet connected.
  auto change = [&auth](WebcastBackupStatus& s) {
    s.enabled = true;
    s.online = false;
    s.server_url = auth.server_url;
    s.user_id = auth.user_id;
    s.username = auth.username;
    s.last_message = kSyncedMessage;
    s.last_error.reset();
  };
  WebcastBackupStatus status = co_await update_backup_status(state, change);
  co_return status;
}

Task<Result<WebcastBackupStatus>> webcast_backup_get_status(WebcastBackupState state) {
  WebcastBackupStatus status = co_await backup_status_snapshot(state);
  co_return status;
}

Task<Result<WebcastBackupStatus>> webcast_backup_clear_auth(WebcastBackupState state) {
  co_await replace_backup_auth(state, std::nullopt);
  auto change = [](WebcastBackupStatus& s) {
    s.enabled = false;
    s.online = false;
    s.server_url.reset();
    s.user_id.reset();
    s.username.reset();
    s.last_job_id.reset();
    s.last_job_status.reset();
    s.last_error.reset();
    s.last_message = kClearedMessage;
  };
  WebcastBackupStatus status = co_await update_backup_status(state, change);
  co_return status;
}

}  // namespace lumo::backup
