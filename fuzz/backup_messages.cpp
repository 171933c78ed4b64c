// The backup server's records: a record that reads writes back as JSON that reads as the same
// record, and writes the same text again.
#include "common/json/json.hpp"
#include "webcast_backup/messages/messages.hpp"
#include "support.hpp"

namespace {

using lumo::fuzz::check;
namespace json = lumo::json;

template <class Record, class Read>
void round_trip(std::string_view text, Read read) {
  const auto record = read(text);
  if (!record) return;
  const std::string written = json::write_compact(json::to_json(*record));
  const auto again = read(written);
  check(again.has_value(), "a written record reads", written + (again ? "" : " | " + again.error()));
  check(*again == *record, "a written record reads as the same record", written);
  check(json::write_compact(json::to_json(*again)) == written, "it writes the same text again", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = lumo::fuzz::as_text(data, size);
  round_trip<lumo::backup::DesktopSocketStateResponse>(text, lumo::backup::read_socket_state);
  round_trip<lumo::backup::DesktopApiOkResponse>(text, lumo::backup::read_api_ok_response);
  return 0;
}
