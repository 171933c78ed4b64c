// The call envelope: parse_bridge_message (short path first) gives what the general reader gives,
// message or error text, for the input as it is, as a page-written text closed by the key tail,
// and as the args value of the page script's own shape.
#include "framework/page_bridge.hpp"
#include "support.hpp"

#include <string>

namespace {

using lumo::fuzz::check;
using namespace lumo::framework;

void same_message(std::string_view text) {
  const auto fast = parse_bridge_message(text);
  const auto general = parse_bridge_message_general(text);
  check(fast.has_value() == general.has_value(), "both readers accept or both refuse",
        fast ? "only the short path accepts" : "only the general reader accepts: " + fast.error());
  if (!fast) {
    check(fast.error() == general.error(), "same error text", fast.error() + " | " + general.error());
    return;
  }
  check(fast->command == general->command, "same command");
  check(fast->key == general->key, "same key");
  check(fast->payload.index() == general->payload.index(), "same payload kind");
  if (const auto* json = std::get_if<Json>(&fast->payload)) {
    check(lumo::fuzz::strictly_equal(*json, std::get<Json>(general->payload)), "same args");
  } else {
    check(std::get<1>(fast->payload) == std::get<1>(general->payload), "same bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = lumo::fuzz::as_text(data, size);
  static const std::string tail = bridge_key_tail("K0.-:+=^!/*?&<>()[]{}@%$#");
  same_message(text);
  same_message(std::string(text) + tail);
  same_message(R"({"cmd":"c","args":)" + std::string(text) + tail);
  return 0;
}
