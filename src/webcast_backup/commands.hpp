// The page commands webcast_backup_sync_auth, webcast_backup_get_status and
// webcast_backup_clear_auth. They touch only the shared state; the agent notices a new or removed
// account by itself. Each returns the status record; the dispatcher answers the page with
// `to_json` (state.hpp) of it, or with the error text.
#pragma once

#include "common/result.hpp"
#include "webcast_backup/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::backup {

inline constexpr const char* kMissingServerUrl = "Thiếu serverUrl để đồng bộ backup.";
inline constexpr const char* kInvalidServerUrlPrefix = "serverUrl không hợp lệ: ";
inline constexpr const char* kServerUrlScheme = "serverUrl phải dùng http hoặc https.";
inline constexpr const char* kMissingOverlayToken = "Thiếu overlay token để đồng bộ backup.";
inline constexpr const char* kMissingUserId = "Thiếu userId để đồng bộ backup.";
inline constexpr const char* kSyncedMessage = "Đã đồng bộ phiên backup với desktop app.";
inline constexpr const char* kClearedMessage = "Đã xóa phiên backup desktop.";

// The server address to store: `server_url` without surrounding Unicode white space and without
// trailing '/', provided it parses as an absolute http or https URL. The text itself is kept as
// the page wrote it (letter case, path, query), not the parser's re-serialisation.
Result<std::string> normalize_server_url(std::string_view server_url);

// Checks the account in the order server address, token, user id; replaces the account; marks the
// status enabled and not yet online. Fails, leaving everything unchanged, with the first fault.
Task<Result<WebcastBackupStatus>> webcast_backup_sync_auth(WebcastBackupState state, std::string server_url,
                                                           std::string overlay_token, std::uint64_t user_id,
                                                           std::optional<std::string> username);

// The current status record. Never fails.
Task<Result<WebcastBackupStatus>> webcast_backup_get_status(WebcastBackupState state);

// Forgets the account and the job fields; keeps the time stamps and the last archive size. Never fails.
Task<Result<WebcastBackupStatus>> webcast_backup_clear_auth(WebcastBackupState state);

}  // namespace lumo::backup
