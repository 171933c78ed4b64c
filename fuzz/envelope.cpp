// The call envelope: parse_bridge_message (short path first) gives what the general reader gives,
// message or error text, for the input as it is, as a page-written text closed by the key tail,
// and as the args value of the page script's own shape. And the input read as UTF-16 code units,
// written into a command name and an argument as a page's JSON.stringify writes them (lone
// surrogates escaped) or with every unit escaped: both read as the units' UTF-8 form with U+FFFD
// for each lone surrogate, through the envelope and through the record reader.
#include "common/json/json.hpp"
#include "framework/page_bridge.hpp"
#include "support.hpp"

#include <cstdio>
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

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool lead(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool trail(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Units from the input, two bytes each, most of them steered into the surrogate range.
std::u16string units_of(const std::uint8_t* data, std::size_t size) {
  static constexpr char16_t kPicks[] = {0xD83D, 0xDE00, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, u'a', u'"', u'\\', 0x00E9, 0x0000, 0xFFFD};
  std::u16string units;
  for (std::size_t i = 1; i + 1 < size; i += 2) {
    const auto v = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    units.push_back(data[i] < 0xC0 ? kPicks[data[i + 1] % std::size(kPicks)] : v);
  }
  return units;
}

// As the WebIDL USVString conversion and every UTF-8 channel turn UTF-16 into UTF-8.
std::string expected_utf8(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (lead(u) && i + 1 < units.size() && trail(units[i + 1])) {
      put_utf8(out, ((static_cast<char32_t>(u - 0xD800) << 10) | (units[i + 1] - 0xDC00)) + 0x10000);
      ++i;
    } else {
      put_utf8(out, lead(u) || trail(u) ? 0xFFFD : u);
    }
  }
  return out;
}

// A JSON string literal of the units: every unit escaped, or as JSON.stringify writes it.
std::string literal(const std::u16string& units, bool escape_all, bool upper) {
  std::string out = "\"";
  char buf[8];
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    const bool pair = lead(u) && i + 1 < units.size() && trail(units[i + 1]);
    if (!escape_all && pair) {
      put_utf8(out, ((static_cast<char32_t>(u - 0xD800) << 10) | (units[i + 1] - 0xDC00)) + 0x10000);
      ++i;
    } else if (escape_all || u < 0x20 || lead(u) || trail(u)) {
      std::snprintf(buf, sizeof buf, upper ? "\\u%04X" : "\\u%04x", static_cast<unsigned>(u));
      out += buf;
    } else if (u == u'"' || u == u'\\') {
      out += '\\';
      out += static_cast<char>(u);
    } else {
      put_utf8(out, u);
    }
  }
  return out + "\"";
}

void surrogates_read_as_replacement(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const auto units = units_of(data, size);
  const std::string want = expected_utf8(units);
  const std::string text = literal(units, (data[0] & 1) != 0, (data[0] & 2) != 0);
  static const std::string tail = bridge_key_tail("K");
  const auto m = parse_bridge_message(R"({"cmd":)" + text + R"(,"args":{"t":)" + text + "}" + tail);
  check(m.has_value(), "a page's text always reads", m ? "" : m.error() + "\n" + text);
  check(m->command == want, "the command name is the text with U+FFFD for lone surrogates", text);
  const auto* args = std::get_if<Json>(&m->payload);
  check(args && (*args)["t"] == want, "the argument is the text with U+FFFD for lone surrogates", text);
  const auto read = lumo::json::parse_json(text);
  check(read && *read == want, "the record reader reads the same text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = lumo::fuzz::as_text(data, size);
  static const std::string tail = bridge_key_tail("K0.-:+=^!/*?&<>()[]{}@%$#");
  same_message(text);
  same_message(std::string(text) + tail);
  same_message(R"({"cmd":"c","args":)" + std::string(text) + tail);
  surrogates_read_as_replacement(data, size);
  return 0;
}
