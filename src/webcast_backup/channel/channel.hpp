// One session of the backup channel: a WebSocket connection to the backup server that is kept
// alive with pings, writes the server's state messages into the status record, and ends with the
// job the server assigns, with nothing when the shared account changes, or with an error text.
#pragma once

#include "common/async/runtime.hpp"
#include "common/result.hpp"
#include "common/url/url.hpp"
#include "webcast_backup/messages/messages.hpp"
#include "webcast_backup/state.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumo::backup {

inline constexpr const char* kWsUrlInvalidPrefix = "serverUrl khong hop le de mo WebSocket: ";
inline constexpr const char* kWsSchemeUnsupportedPrefix = "serverUrl khong ho tro WebSocket voi scheme ";
inline constexpr const char* kWsSchemeNotChanged = "Khong doi duoc scheme WebSocket.";
inline constexpr const char* kWsConnectFailedPrefix = "Ket noi backup WS that bai: ";
inline constexpr const char* kWsSilentTooLong = "Kenh backup WS im qua lau, se thu ket noi lai.";
inline constexpr const char* kWsPingFailedPrefix = "Gui ping backup WS that bai: ";
inline constexpr const char* kWsClosedByServer = "Kenh backup tu server da dong.";
inline constexpr const char* kWsReadErrorPrefix = "Kenh backup WS loi: ";

inline constexpr const char* kWsOnlineMessage = "Desktop app dang online va cho lenh backup tu server.";
inline constexpr const char* kWsKeepAliveMessage = "Desktop app dang online va dang giu ket noi backup voi server.";
// "{}" stands for the assigned job's id.
inline constexpr const char* kWsJobAssignedMessage = "Server vua giao lenh backup cho job {}.";

// Timers of a session. The defaults are the shipped values; tests shorten them.
struct BackupSocketTimings {
  // Each wait for a frame. A wait that passes sends a keep-alive ping; the third in a row without
  // a text, ping or pong frame ends the session.
  async::Clock::duration read_deadline = std::chrono::seconds(90);
  // Resolve, TCP, TLS and the opening handshake, so a server that never answers cannot hold the
  // agent for ever.
  async::Clock::duration connect = std::chrono::seconds(30);
  // Handing a keep-alive ping to the operating system.
  async::Clock::duration ping_send = std::chrono::seconds(90);
};

struct BackupSocketOutcome {
  // The `openJob` of the state message that ended the session; nullopt when the session ended
  // because the shared account was cleared or no longer matches the session's.
  std::optional<DesktopBackupJob> job;

  bool operator==(const BackupSocketOutcome&) const = default;
};

// The channel address: `auth.server_url` with ws for http and wss for https, its host and port,
// the path "/webcast-mate/" followed by the token, and no query or fragment.
Result<url::Url> backup_ws_url(const BackupAuth& auth);

// The state message in the text of a received text frame: the whole text reads as a
// DesktopSocketStateResponse whose type is exactly "webcast_mate_state"; nullopt otherwise.
std::optional<DesktopSocketStateResponse> parse_webcast_mate_state_message(std::string_view text);

// Runs one channel session with `auth`, the account the agent read for this cycle. Never
// reconnects; the connection is dropped (no close frame) whichever way the session ends.
Task<Result<BackupSocketOutcome>> run_backup_socket(WebcastBackupState state, BackupAuth auth,
                                                    BackupSocketTimings timings = {});

}  // namespace lumo::backup
