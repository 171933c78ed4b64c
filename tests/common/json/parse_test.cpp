#include "common/json/json.hpp"

#include <gtest/gtest.h>

namespace lumo::json {
namespace {

TEST(ParseJson, KeepsMemberOrderAndRoundTrips) {
  const std::string text = R"({"b":1,"a":[true,null,"x"],"c":{"z":1.5,"y":-2,"e":{}},"d":[]})";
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
  EXPECT_TRUE(a[5].is_number_unsigned());
}

TEST(ParseJson, StringEscapes) {
  auto v = parse_json(R"(["\"\\\/\b\f\n\r\t","\u00e9\u0000","\ud83d\ude00"])");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)[0].get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1].get<std::string>(), std::string("\xc3\xa9\0", 3));
  EXPECT_EQ((*v)[2].get<std::string>(), "\xf0\x9f\x98\x80");
}

TEST(ParseJson, SyntaxFaultsWithPlace) {
  struct Case {
    std::string in;
    const char* error;
  };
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
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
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
