/*
 * Tests decode_required and decode_optional, which read one keyed argument from an IPC invoke
 * payload. Each returns a typed value, or an error of the form invalid args `key` for command
 * `cmd`: followed by a reason. decode maps each Kind to one instantiation and turns its result
 * into JSON, so a single table can cover every type. kCases gives the payload, the kind and key,
 * and either the expected value or the expected reason.
 */
#include "shell/args.hpp"

#include <gtest/gtest.h>

namespace lumo::shell {
namespace {

enum class Kind { Text, Number, U16, U64, List, OptText, OptNumber, OptU16 };

// Decodes `key` as `kind` and gives the value back as JSON (null for "not given").
Result<Json> decode(Kind kind, const framework::InvokePayload& payload, std::string_view cmd, std::string_view key) {
  // Handles both Result<T> and Result<std::optional<T>>. The requires-check picks the optional
  // branch, where a value that was not given becomes JSON null.
  auto as_json = [](auto r) -> Result<Json> {
    if (!r) return fail(r.error());
    if constexpr (requires { r->has_value(); }) {
      if (!r->has_value()) return Json(nullptr);
      return Json(**r);
    } else {
      return Json(*r);
    }
  };
  switch (kind) {
    case Kind::Text: return as_json(decode_required<std::string>(payload, cmd, key));
    case Kind::Number: return as_json(decode_required<double>(payload, cmd, key));
    case Kind::U16: return as_json(decode_required<std::uint16_t>(payload, cmd, key));
    case Kind::U64: return as_json(decode_required<std::uint64_t>(payload, cmd, key));
    case Kind::List: return as_json(decode_required<std::vector<std::string>>(payload, cmd, key));
    case Kind::OptText: return as_json(decode_optional<std::string>(payload, cmd, key));
    case Kind::OptNumber: return as_json(decode_optional<double>(payload, cmd, key));
    case Kind::OptU16: return as_json(decode_optional<std::uint16_t>(payload, cmd, key));
  }
  // Reached only for a value outside the listed enumerators.
  return fail("unreachable");
}

struct Case {
  const char* payload;  // JSON text of the argument object
  Kind kind;
  const char* key;
  const char* value;  // expected value as JSON text, or nullptr
  const char* error;  // expected inner text (after "invalid args `key` for command `cmd`: "), or nullptr
};

// Keys match case-sensitively, and an array payload counts as a missing key. Numbers decode as
// double, so 490 comes back as 490.0. u16 accepts 0 through 65535 and rejects any float, even
// 4455.0. The largest u64 is accepted, but one more no longer fits an integer, so the JSON parser
// stores it as a float and the error names a float. For a list, the bad element's type is
// reported. Optional kinds treat a missing key or null as not given, and otherwise fail exactly
// like the required ones.
constexpr Case kCases[] = {
    // text
    {R"({"label":"tts"})", Kind::Text, "label", R"("tts")", nullptr},
    {R"({"label":""})", Kind::Text, "label", R"("")", nullptr},
    {R"({"label":5})", Kind::Text, "label", nullptr, "invalid type: integer `5`, expected a string"},
    {R"({"label":-5})", Kind::Text, "label", nullptr, "invalid type: integer `-5`, expected a string"},
    {R"({"label":true})", Kind::Text, "label", nullptr, "invalid type: boolean `true`, expected a string"},
    {R"({"label":null})", Kind::Text, "label", nullptr, "invalid type: null, expected a string"},
    {R"({"label":{}})", Kind::Text, "label", nullptr, "invalid type: map, expected a string"},
    {R"({"label":[]})", Kind::Text, "label", nullptr, "invalid type: sequence, expected a string"},
    {R"({})", Kind::Text, "label", nullptr, "command cmd missing required key label"},
    {R"({"Label":"x"})", Kind::Text, "label", nullptr, "command cmd missing required key label"},
    {R"([])", Kind::Text, "label", nullptr, "command cmd missing required key label"},
    // number
    {R"({"width":490})", Kind::Number, "width", "490.0", nullptr},
    {R"({"width":-1.5})", Kind::Number, "width", "-1.5", nullptr},
    {R"({"width":"abc"})", Kind::Number, "width", nullptr, R"(invalid type: string "abc", expected f64)"},
    {R"({"width":"a\"b\\c\nd"})", Kind::Number, "width", nullptr,
     R"(invalid type: string "a\"b\\c\nd", expected f64)"},
    {R"({"width":"ứng"})", Kind::Number, "width", nullptr, R"(invalid type: string "ứng", expected f64)"},
    // u16
    {R"({"port":4455})", Kind::U16, "port", "4455", nullptr},
    {R"({"port":0})", Kind::U16, "port", "0", nullptr},
    {R"({"port":65535})", Kind::U16, "port", "65535", nullptr},
    {R"({"port":65536})", Kind::U16, "port", nullptr, "invalid value: integer `65536`, expected u16"},
    {R"({"port":70000})", Kind::U16, "port", nullptr, "invalid value: integer `70000`, expected u16"},
    {R"({"port":-1})", Kind::U16, "port", nullptr, "invalid value: integer `-1`, expected u16"},
    {R"({"port":4455.5})", Kind::U16, "port", nullptr, "invalid type: floating point `4455.5`, expected u16"},
    {R"({"port":4455.0})", Kind::U16, "port", nullptr, "invalid type: floating point `4455.0`, expected u16"},
    {R"({"port":1e20})", Kind::U16, "port", nullptr, "invalid type: floating point `1e20`, expected u16"},
    {R"({"port":"4455"})", Kind::U16, "port", nullptr, R"(invalid type: string "4455", expected u16)"},
    // u64
    {R"({"userId":18446744073709551615})", Kind::U64, "userId", "18446744073709551615", nullptr},
    {R"({"userId":-1})", Kind::U64, "userId", nullptr, "invalid value: integer `-1`, expected u64"},
    {R"({"userId":0.25})", Kind::U64, "userId", nullptr, "invalid type: floating point `0.25`, expected u64"},
    {R"({"userId":18446744073709551616})", Kind::U64, "userId", nullptr,
     "invalid type: floating point `1.8446744073709552e19`, expected u64"},
    // list of texts
    {R"({"keys":["A","1"]})", Kind::List, "keys", R"(["A","1"])", nullptr},
    {R"({"keys":[]})", Kind::List, "keys", "[]", nullptr},
    {R"({"keys":"A"})", Kind::List, "keys", nullptr, R"(invalid type: string "A", expected a sequence)"},
    {R"({"keys":["A",1]})", Kind::List, "keys", nullptr, "invalid type: integer `1`, expected a string"},
    {R"({})", Kind::List, "keys", nullptr, "command cmd missing required key keys"},
    // optional: missing or null is not given; any other value must have the type
    {R"({})", Kind::OptText, "password", "null", nullptr},
    {R"({"password":null})", Kind::OptText, "password", "null", nullptr},
    {R"({"password":"pw"})", Kind::OptText, "password", R"("pw")", nullptr},
    {R"({"password":1})", Kind::OptText, "password", nullptr, "invalid type: integer `1`, expected a string"},
    {R"({"minWidth":null})", Kind::OptNumber, "minWidth", "null", nullptr},
    {R"({"minWidth":300})", Kind::OptNumber, "minWidth", "300.0", nullptr},
    {R"({"minWidth":"300"})", Kind::OptNumber, "minWidth", nullptr, R"(invalid type: string "300", expected f64)"},
    {R"({"port":-1})", Kind::OptU16, "port", nullptr, "invalid value: integer `-1`, expected u16"},
};

TEST(ArgDecoding, TableOfCases) {
  for (const auto& c : kCases) {
    // Names the payload and key in any failure message, since every case runs in one test.
    SCOPED_TRACE(std::string(c.payload) + " key " + c.key);
    framework::InvokePayload payload = Json::parse(c.payload);
    auto r = decode(c.kind, payload, "cmd", c.key);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, Json::parse(c.value));
    } else {
      // On an unexpected success, prints the value that was decoded.
      ASSERT_FALSE(r.has_value()) << r->dump();
      EXPECT_EQ(r.error(), std::string("invalid args `") + c.key + "` for command `cmd`: " + c.error);
    }
  }
}

// A bytes payload has no keys, so even the optional decode fails, with the same text as the
// required one. A missing key in a JSON payload, by contrast, counts as not given.
TEST(ArgDecoding, BytesPayloadFailsEveryKeyedArgumentOptionalOnesToo) {
  framework::InvokePayload payload = std::vector<std::uint8_t>{1, 2, 3};
  const std::string expected =
      "invalid args `sceneName` for command `obs_set_scene`: command obs_set_scene expected a value for key "
      "sceneName but the IPC call used a bytes payload";
  EXPECT_EQ(decode_required<std::string>(payload, "obs_set_scene", "sceneName").error(), expected);
  EXPECT_EQ(decode_optional<std::string>(payload, "obs_set_scene", "sceneName").error(), expected);
}

}  // namespace
}  // namespace lumo::shell
