// Command argument decoding. The input is the args value of a call. The decoders agree with one
// another:
//  - the envelope (either path) carries exactly the value json::parse_dom reads from the text;
//  - each typed decoder accepts exactly its kind of value, and the number decoders nest:
//    u16 within u64 (same texts but for the type's name), u64 within f64 with the same value;
//    a list of texts is a list whose every item decodes as a text, with that item's error;
//  - decode_required and decode_optional give Decode<T> of the member, inside the framework's
//    texts; absent (and null, for decode_optional) is told apart; a bytes payload is refused;
//  - the record reader's field decoders, which read the same kinds straight from JSON text,
//    agree with the value decoders on acceptance, value and text (less the place). The record
//    reader reads -0 as a float (the value decoders get nlohmann's integer 0): its text differs.
// A text that opens with a byte order mark is a document to parse_dom, but neither a member value
// in the envelope nor a text to the record reader: both refuse it.
#include "common/json/dom.hpp"
#include "common/json/json.hpp"
#include "common/json/record.hpp"
#include "framework/page_bridge.hpp"
#include "shell/args.hpp"
#include "support.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace {

using lumo::fuzz::check;
using lumo::fuzz::Json;
using lumo::fuzz::strictly_equal;
using namespace lumo::shell;
using lumo::framework::InvokePayload;

constexpr std::string_view kCommand = "c";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  if (auto at = text.rfind(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The reader's text without its place (" at line L column C").
std::string unplaced(const std::string& text) {
  const auto at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

template <class T>
void same_text_decoding(std::string_view text, const Json& v, const lumo::Result<T>& from_value) {
  const auto from_text = lumo::json::read_json<T>(text);
  check(from_text.has_value() == from_value.has_value(), "the text and value decoders accept alike",
        from_text ? from_value.error() : from_text.error());
  if (from_text) {
    check(*from_text == *from_value, "the text and value decoders give the same value");
    return;
  }
  const bool negative_zero = v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() == 0;
  if (!negative_zero) {
    check(unplaced(from_text.error()) == from_value.error(), "the text and value decoders say the same",
          from_text.error() + " | " + from_value.error());
  }
}

template <class T>
void through_payload(const InvokePayload& payload, const Json& object, std::string_view key) {
  const auto required = decode_required<T>(payload, kCommand, key);
  const auto optional = decode_optional<T>(payload, kCommand, key);
  const auto it = object.is_object() ? object.find(std::string(key)) : object.end();
  if (it == object.end()) {
    check(!required && required.error() == invalid_args_text(kCommand, key, missing_key_text(kCommand, key)),
          "an absent key is missing");
    check(optional && !*optional, "an absent optional key is not given");
    return;
  }
  const auto direct = Decode<T>::from(*it);
  check(required.has_value() == direct.has_value(), "decode_required is Decode<T> of the member");
  if (direct) {
    check(*required == *direct, "decode_required gives the member's value");
  } else {
    check(required.error() == invalid_args_text(kCommand, key, direct.error()), "decode_required's text");
  }
  if (it->is_null()) {
    check(optional && !*optional, "a null optional key is not given");
  } else if (direct) {
    check(optional && *optional && **optional == *direct, "decode_optional gives the member's value");
  } else {
    check(!optional && optional.error() == required.error(), "decode_optional's text");
  }
}

template <class T>
void every_lookup(const InvokePayload& payload, const Json& v) {
  std::size_t n = 0;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end() && n < 8; ++it, ++n) through_payload<T>(payload, v, it.key());
  }
  through_payload<T>(payload, v, "\x01" "absent");
  const InvokePayload bytes = std::vector<std::uint8_t>{1, 2};
  const auto refused = decode_required<T>(bytes, kCommand, "k");
  check(!refused && refused.error() == invalid_args_text(kCommand, "k", bytes_payload_text(kCommand, "k")),
        "a bytes payload is refused");
}

void decoders_agree(const Json& v) {
  const auto text = Decode<std::string>::from(v);
  const auto number = Decode<double>::from(v);
  const auto boolean = Decode<bool>::from(v);
  const auto u16 = Decode<std::uint16_t>::from(v);
  const auto u64 = Decode<std::uint64_t>::from(v);
  const auto texts = Decode<std::vector<std::string>>::from(v);
  const auto any = Decode<Json>::from(v);

  check(any && strictly_equal(*any, v), "any value is taken as it is");
  check(text.has_value() == v.is_string(), "a text is a string");
  check(number.has_value() == v.is_number(), "an f64 is a number");
  check(boolean.has_value() == v.is_boolean(), "a boolean is a boolean");
  if (u16) check(u64 && *u64 == *u16, "a u16 is a u64 of the same value");
  if (u64 && *u64 <= std::numeric_limits<std::uint16_t>::max()) check(u16.has_value(), "a small u64 is a u16");
  if (u64 && *u64 > std::numeric_limits<std::uint16_t>::max()) {
    check(!u16 && u16.error() == lumo::json::invalid_value_text(v, "u16"), "a large u64 is an invalid u16");
  }
  if (!u64) check(!u16 && u16.error() == replaced(u64.error(), "u64", "u16"), "u16 and u64 refuse alike");
  if (u64) check(number && *number == static_cast<double>(*u64), "a u64 is an f64 of the same value");

  check(texts.has_value() == (v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& i) { return i.is_string(); })),
        "a list of texts is a list of strings");
  if (texts) {
    for (std::size_t i = 0; i < v.size(); ++i) check((*texts)[i] == v[i].get<std::string>(), "the list's texts");
  } else if (v.is_array()) {
    const auto bad = std::find_if(v.begin(), v.end(), [](const Json& i) { return !i.is_string(); });
    check(texts.error() == Decode<std::string>::from(*bad).error(), "a list is refused with its item's text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = lumo::fuzz::as_text(data, size);
  const auto dom = lumo::json::parse_dom(text);
  static const std::string tail = lumo::framework::bridge_key_tail("K");
  const std::string envelope = R"({"cmd":"c","args":)" + std::string(text) + tail;
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  for (const auto& message :
       {lumo::framework::parse_bridge_message(envelope), lumo::framework::parse_bridge_message_general(envelope)}) {
    if (!dom) continue;
    if (bom) {
      check(!message, "a byte order mark does not open a member value");
      continue;
    }
    check(message.has_value() && std::holds_alternative<Json>(message->payload), "the envelope carries the value");
    check(strictly_equal(std::get<Json>(message->payload), *dom), "the envelope carries the same value");
  }
  if (!dom) return 0;

  decoders_agree(*dom);
  std::size_t n = 0;
  if (dom->is_structured()) {
    for (auto it = dom->begin(); it != dom->end() && n < 8; ++it, ++n) decoders_agree(*it);
  }
  if (!bom) {
    same_text_decoding(text, *dom, Decode<std::string>::from(*dom));
    same_text_decoding(text, *dom, Decode<bool>::from(*dom));
    same_text_decoding(text, *dom, Decode<std::uint64_t>::from(*dom));
  }

  const InvokePayload payload = *dom;
  every_lookup<std::string>(payload, *dom);
  every_lookup<double>(payload, *dom);
  every_lookup<bool>(payload, *dom);
  every_lookup<std::uint16_t>(payload, *dom);
  every_lookup<std::uint64_t>(payload, *dom);
  every_lookup<std::vector<std::string>>(payload, *dom);
  return 0;
}
