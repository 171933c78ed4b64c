/*
 * Tests write_compact, which serialises a Json value with no white space. Object members stay in
 * insertion order, and only the quote, the backslash and control bytes are escaped. Ill-formed
 * UTF-8 is replaced, and numbers use their shortest form. The file also covers to_json on a
 * record. It checks describe_unexpected and the invalid_type_text and invalid_value_text helpers,
 * whose texts the record reader's messages are built from.
 */
#include "common/json/json.hpp"
#include "common/json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumo::json {
namespace {

TEST(WriteCompact, KeepsInsertionOrderWithoutWhiteSpace) {
  // Keys come out in insertion order, not sorted: serverUrl before overlayToken.
  Json v = Json::object();
  v["serverUrl"] = "https://a.example/x";
  v["overlayToken"] = "t";
  v["lastZipBytes"] = 12;
  v["list"] = Json::array({true, nullptr, -3, "z"});
  v["empty"] = Json::object();
  EXPECT_EQ(write_compact(v),
            R"({"serverUrl":"https://a.example/x","overlayToken":"t","lastZipBytes":12,"list":[true,null,-3,"z"],"empty":{}})");
}

TEST(WriteCompact, EscapesOnlyQuoteBackslashAndControlCharacters) {
  const std::string s = "\"\\/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 Thiếu";
  EXPECT_EQ(write_compact(Json(s)),
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 Thiếu\"");
  EXPECT_EQ(write_compact(Json(std::string("a\0b", 3))), "\"a\\u0000b\"");
}

TEST(WriteCompact, ReplacesInvalidUtf8WithReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  };
  // A truncated but so-far-valid prefix gives one U+FFFD. A sequence that turns invalid at its
  // second byte gives one U+FFFD per byte.
  const Case cases[] = {
      {"a\xff" "b", "a" + fffd + "b"},
      {"\xe2\x82" "c", fffd + "c"},                  // truncated sequence: one replacement
      {"\xed\xa0\x80", fffd + fffd + fffd},          // encoded surrogate
      {"\xc0\xaf", fffd + fffd},                     // overlong
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"end\xf0\x9f\x98", "end" + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_compact(Json(c.in)), "\"" + c.out + "\"") << c.in;
  }
  // Keys too.
  Json o = Json::object();
  // Object keys get the same replacement as string values.
  o["k\xff"] = 1;
  EXPECT_EQ(write_compact(o), "{\"k" + fffd + "\":1}");
}

TEST(WriteCompact, NumbersInShortestForm) {
  struct Case {
    Json in;
    const char* out;
  };
  // An integral double keeps a trailing ".0" so it reads back as floating point. Plain notation
  // holds up to 1e15 and exponent form starts at 1e16. NaN and infinity have no JSON form and are
  // written as null. Integer values keep the full 64-bit range.
  const Case cases[] = {
      {12.0, "12.0"},
      {0.5, "0.5"},
      {720.5, "720.5"},
      {1e300, "1e300"},
      {1.5e300, "1.5e300"},
      {1e-7, "1e-7"},
      {0.0001, "0.0001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_compact(c.in), c.out);
}

struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::optional<std::uint64_t> size;
  bool on = false;
  static constexpr auto json_shape() {
    return record<Sample>("Sample", field("name", &Sample::name), field("note", &Sample::note),
                          field("size", &Sample::size), field("on", &Sample::on));
  }
};

TEST(WriteCompact, RecordInDeclaredOrderWithAbsentAsNull) {
  // An absent optional is written as null rather than left out, so each declared field appears
  // once in declared order.
  EXPECT_EQ(write_compact(to_json(Sample{"a", std::nullopt, 5, true})), R"({"name":"a","note":null,"size":5,"on":true})");
}

TEST(DescribeUnexpected, TellsEachKind) {
  struct Case {
    Json in;
    const char* out;
  };
  const Case cases[] = {
      {"abc", "string \"abc\""},
      {"a\"b\\c\n\t", "string \"a\\\"b\\\\c\\n\\t\""},
      {"Thiếu", "string \"Thiếu\""},
      {std::string("\x01", 1), "string \"\\u{1}\""},
      {12, "integer `12`"},
      {-1, "integer `-1`"},
      {4455.5, "floating point `4455.5`"},
      {12.0, "floating point `12.0`"},
      {1e300, "floating point `1e300`"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {nullptr, "null"},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_unexpected(c.in), c.out);
}

TEST(DescribeUnexpected, InvalidTypeAndValueTexts) {
  EXPECT_EQ(invalid_type_text(Json(5), expected::string), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(invalid_type_text(Json(4455.5), expected::u16), "invalid type: floating point `4455.5`, expected u16");
  // 70000 is an integer but above the u16 maximum of 65535, so this is an invalid value, not an
  // invalid type.
  EXPECT_EQ(invalid_value_text(Json(70000), expected::u16), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(invalid_value_text(Json(-1), expected::u64), "invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace lumo::json
