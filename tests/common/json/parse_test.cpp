/*
 * Checks parse_json, the reader behind read_json, on whole texts: member order and repeated keys
 * through write_compact, which number kind each literal becomes, escape decoding, and the exact
 * wording and line and column of each syntax error. The lone-surrogate test also runs parse_dom on
 * every case, in values and in keys, and checks that mend_lone_surrogates keeps the text's length
 * so later faults keep their columns. The last test pins the nesting limit at 127 levels.
 */
#include "common/json/dom.hpp"
#include "common/json/json.hpp"
#include "common/json/reader.hpp"

#include <gtest/gtest.h>

namespace lumo::json {
namespace {

TEST(ParseJson, KeepsMemberOrderAndRoundTrips) {
  const std::string text = R"({"b":1,"a":[true,null,"x"],"c":{"z":1.5,"y":-2,"e":{}},"d":[]})";
  // Whitespace around the value is skipped, and write_compact giving back the inner text unchanged
  // shows both member order and every value kept.
  auto v = parse_json(" \n" + text + "\r\n\t ");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(write_compact(*v), text);
}

TEST(ParseJson, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto v = parse_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(write_compact(*v), R"({"a":3,"b":2})");
}

TEST(ParseJson, NumberKinds) {
  // UINT64_MAX stays unsigned and INT64_MIN signed, one past UINT64_MAX becomes a float, -0
  // becomes a float so its sign survives, and 1e-400 rounds to 0.0 rather than failing as 1e400
  // does below.
  auto v = parse_json("[18446744073709551615,-9223372036854775808,18446744073709551616,-0,1e-400,7]");
  ASSERT_TRUE(v) << v.error();
  const Json& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(std::signbit(a[3].get<double>()));
  EXPECT_EQ(a[4].get<double>(), 0.0);
  // A non-negative integer reads as unsigned, not as a signed integer.
  EXPECT_TRUE(a[5].is_number_unsigned());
}

TEST(ParseJson, StringEscapes) {
  auto v = parse_json(R"(["\"\\\/\b\f\n\r\t","\u00e9\u0000","\ud83d\ude00"])");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)[0].get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1].get<std::string>(), std::string("\xc3\xa9\0", 3));
  EXPECT_EQ((*v)[2].get<std::string>(), "\xf0\x9f\x98\x80");
}

// A page's JSON.stringify writes a lone surrogate as its escape; it reads as U+FFFD, as the UTF-16
// text would in UTF-8, in both readers, in values and in keys. A pair reads as its code point.
TEST(ParseJson, LoneSurrogateEscapesReadAsReplacement) {
  const std::string fffd = "\xef\xbf\xbd", smile = "\xf0\x9f\x98\x80";
  const struct {
    std::string in, want;
  } cases[] = {
      {R"("\ud83d")", fffd},
      {R"("x\ud83d")", "x" + fffd},
      {R"("\ude00")", fffd},
      {R"("\ud83d\ude00")", smile},
      {R"("\uD83D\uDE00")", smile},
      {R"("\ud83d\ud83d\ude00")", fffd + smile},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud83dx")", fffd + "x"},
      {R"("\ud83d\n")", fffd + "\n"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\\ude00")", fffd + "\\ude00"},
      {R"("\\ud83d")", "\\ud83d"},
      {"\"Xin ch\xc3\xa0o \\ud83d\"", "Xin ch\xc3\xa0o " + fffd},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
    auto dom = parse_dom(c.in);
    ASSERT_TRUE(dom) << c.in << ": " << dom.error();
    EXPECT_EQ(dom->get<std::string>(), c.want) << c.in;
    // The same text as both key and value checks that keys go through the same mending, for both
    // readers.
    auto in_key = "{" + c.in + ":" + c.in + "}";
    for (auto parsed : {parse_json(in_key), parse_dom(in_key)}) {
      ASSERT_TRUE(parsed) << in_key;
      EXPECT_EQ(parsed->dump(), (Json{{c.want, c.want}}.dump())) << in_key;
    }
  }
  // The mended text keeps its length, so faults further on keep their places.
  EXPECT_EQ(mend_lone_surrogates(R"(["\ud800", "\\ud800", "\ud83d\ude00"])"), R"(["\ufffd", "\\ud800", "\ud83d\ude00"])");
  // With no lone surrogate there is nothing to mend, and nullopt tells the caller to use the text
  // as it is.
  EXPECT_EQ(mend_lone_surrogates(R"(["\ud83d\ude00", 1])"), std::nullopt);
  auto late = parse_dom(R"(["\udc00", x])");
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("column 12"), std::string::npos) << late.error();
}

TEST(ParseJson, SyntaxFaultsWithPlace) {
  struct Case {
    std::string in;
    const char* error;
  };
  // The column counts characters read up to the fault, so the empty text reports column 0 and the
  // byte order mark fails at column 1 as an unexpected value.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\\u12\"", "EOF while parsing a string at line 1 column 12"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"[true]x", "trailing characters at line 1 column 7"},
      {"{\n  \"a\": [1,\n  2,,\n]}", "expected value at line 3 column 5"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error(), c.error) << c.in;
  }
}

// 127 nested arrays are accepted; the 128th '[' fails at column 128, its own place.
TEST(ParseJson, NestingLimit) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok));
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = parse_json(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace lumo::json
