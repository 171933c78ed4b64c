// The backup server's records: the state message of the backup channel and the reply of the
// upload and report endpoints.
#pragma once

#include "common/json/record.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::backup {

// The state message type that the channel session acts on.
inline constexpr std::string_view kStateMessageType = "webcast_mate_state";

struct DesktopBackupJob {
  std::string id;  // any text, the empty text included
  std::optional<std::string> status;
  std::optional<std::string> type;

  static constexpr auto json_shape() {
    return json::record<DesktopBackupJob>("DesktopBackupJob", json::field("id", &DesktopBackupJob::id),
                                          json::field("status", &DesktopBackupJob::status),
                                          json::field("type", &DesktopBackupJob::type));
  }
  bool operator==(const DesktopBackupJob&) const = default;
};

struct DesktopLatestBackup {
  std::optional<std::uint64_t> bytes;

  static constexpr auto json_shape() {
    return json::record<DesktopLatestBackup>("DesktopLatestBackup", json::field("bytes", &DesktopLatestBackup::bytes));
  }
  bool operator==(const DesktopLatestBackup&) const = default;
};

struct DesktopLastError {
  std::optional<std::string> message;

  static constexpr auto json_shape() {
    return json::record<DesktopLastError>("DesktopLastError", json::field("message", &DesktopLastError::message));
  }
  bool operator==(const DesktopLastError&) const = default;
};

struct DesktopSocketStateResponse {
  std::optional<std::string> type;
  std::optional<DesktopBackupJob> open_job;
  std::optional<DesktopBackupJob> latest_job;
  std::optional<DesktopLatestBackup> latest_backup;
  std::optional<DesktopLastError> last_error;

  static constexpr auto json_shape() {
    using R = DesktopSocketStateResponse;
    return json::record<R>("DesktopSocketStateResponse", json::field("type", &R::type),
                           json::field("openJob", &R::open_job), json::field("latestJob", &R::latest_job),
                           json::field("latestBackup", &R::latest_backup), json::field("lastError", &R::last_error));
  }
  bool operator==(const DesktopSocketStateResponse&) const = default;
};

struct DesktopApiOkResponse {
  bool ok = false;
  std::optional<std::string> error;

  static constexpr auto json_shape() {
    return json::record<DesktopApiOkResponse>("DesktopApiOkResponse", json::field("ok", &DesktopApiOkResponse::ok),
                                              json::field("error", &DesktopApiOkResponse::error));
  }
  bool operator==(const DesktopApiOkResponse&) const = default;
};

// The payload of one text frame of the backup channel. The error is the reader's text
// ("missing field `id` at line 1 column 40").
Result<DesktopSocketStateResponse> read_socket_state(std::string_view text);

// The body of an upload or report reply. The error is the HTTP client's decoding text:
// "error decoding response body: {reader's text}".
Result<DesktopApiOkResponse> read_api_ok_response(std::string_view body);

}  // namespace lumo::backup
