/*
 * Turns a backup channel frame's text and an upload or report reply body into their records using
 * the JSON record readers.
 */
#include "webcast_backup/messages/messages.hpp"

namespace lumo::backup {

Result<DesktopSocketStateResponse> read_socket_state(std::string_view text) {
  return json::read_json<DesktopSocketStateResponse>(text);
}

Result<DesktopApiOkResponse> read_api_ok_response(std::string_view body) {
  return json::read_response_body<DesktopApiOkResponse>(body);
}

}  // namespace lumo::backup
