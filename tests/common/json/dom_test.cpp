#include "common/json/dom.hpp"
#include "common/json/reader.hpp"

#include "damage.hpp"

#include <gtest/gtest.h>

#include <random>

namespace lumo::json {
namespace {

// What Json::parse makes of `text`, given escapes of lone surrogates as U+FFFD (which it refuses):
// the value, or its error text.
Result<Json> reference(std::string_view text) {
  const auto mended = mend_lone_surrogates(text);
  try {
    return Json::parse(mended ? std::string_view(*mended) : text);
  } catch (const Json::exception& e) {
    return fail(std::string(e.what()));
  }
}

void expect_same_as_reference(const std::string& text) {
  auto got = parse_dom(text);
  auto want = reference(text);
  ASSERT_EQ(got.has_value(), want.has_value()) << text;
  if (want) EXPECT_EQ(got->dump(), want->dump()) << text;  // dump() shows member order and number kinds
  else EXPECT_EQ(got.error(), want.error()) << text;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseDom, GivesWhatJsonParseGives) {
  // Both the quick path (plain ASCII, integers) and the full reader's cases (escapes, non-ASCII,
  // floats, integers beyond 64 bits, deep nesting) and errors.
  const std::string cases[] = {
      "{}", "[]", "null", " true ", "false", "0", "-0", "42", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "1.5e2", "-0.0", "1e400",
      R"({"z":1,"a":{"y":2,"b":3}})",
      R"({"a":1,"b":2,"a":{"c":[1,2.5,-3,true,null,"s"]}})",
      R"({"a\u00e9":"x\ny\"","b":"é","c":"\ud83d\ude00"})",
      R"({"op":7,"d":{"requestId":"x","requestStatus":{"result":true,"code":100},"responseData":{"scenes":[]}}})",
      nested(256), nested(257), nested(600),
      "", " ", "{", "[1,]", R"({"a":[1,}])", "[1] 2", "{} x", "{\"a\" 1}", "01", "-", "[tru]", "\"\x01\"",
      "\"\xff\"", "{\"a\":\"\\x\"}", "[1e]", "nul",
  };
  for (const auto& text : cases) expect_same_as_reference(text);
}

// Json::parse stops at a NUL byte; parse_dom refuses what follows the value as it refuses any other
// trailing characters, with Json::parse's text for them.
TEST(ParseDom, RefusesBytesAfterANul) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"{\"a\":1}\0garbage"s,
       "[json.exception.parse_error.101] parse error at line 1, column 8: syntax error while parsing value - "
       "invalid literal; last read: '1}<U+0000>'; expected end of input"},
      {"[\"\\u00e9\"] \0"s,
       "[json.exception.parse_error.101] parse error at line 1, column 12: syntax error while parsing value - "
       "invalid literal; last read: '\"\\u00e9\"] <U+0000>'; expected end of input"},
      {"1.5\n\n \0\0{}"s,
       "[json.exception.parse_error.101] parse error at line 3, column 2: syntax error while parsing value - "
       "invalid literal; last read: '1.5<U+000A><U+000A> <U+0000>'; expected end of input"},
  };
  for (const auto& c : cases) {
    auto got = parse_dom(c.text);
    ASSERT_FALSE(got) << got->dump();
    EXPECT_EQ(got.error(), c.error);
    // The same place and wording as any other byte there.
    std::string other = c.text;
    other[other.find('\0')] = 'x';
    auto want = reference(other);
    ASSERT_FALSE(want);
    EXPECT_EQ(got.error().substr(0, got.error().find(" - ")), want.error().substr(0, want.error().find(" - ")));
  }
  // A NUL where no value has been read, or inside a string, fails as before.
  for (const auto& text : {"\0"s, " \0{}"s, "[\"a\0\"]"s, "{\"a\":\0}"s}) expect_same_as_reference(text);
}

TEST(ParseDom, DroppedMemberIsCheckedButNotKept) {
  static constexpr std::string_view path[] = {"d", "responseData"};
  struct Case {
    std::string text;
    std::string kept;  // dump() of the result, or empty when an error is expected
  };
  const Case cases[] = {
      {R"({"op":7,"d":{"requestId":"x","responseData":{"a":[1,2,{"b":"c"}]},"z":1}})",
       R"({"op":7,"d":{"requestId":"x","z":1}})"},
      // The full reader's path (an escape) leaves out the same member.
      {R"({"op":7,"d":{"requestId":"\u0078","responseData":{"a":1.5}}})", R"({"op":7,"d":{"requestId":"x"}})"},
      // Only that path: the same key elsewhere stays.
      {R"({"responseData":1,"d":{"x":{"responseData":2}},"e":[{"d":{"responseData":3}}]})",
       R"({"responseData":1,"d":{"x":{"responseData":2}},"e":[{"d":{"responseData":3}}]})"},
      {R"({"d":{"responseData":1,"responseData":2,"k":3}})", R"({"d":{"k":3}})"},
      {R"({"d":5})", R"({"d":5})"},
      // A damaged dropped value is still an error, with the reader's text.
      {R"({"d":{"responseData":{"a":[1,}]}}})", ""},
      // Nesting beyond the quick reader's reach goes through the full reader, with the same result.
      {R"({"d":{"responseData":[)" + nested(300) + "]}}", R"({"d":{}})"},
  };
  for (const auto& c : cases) {
    auto got = parse_dom(c.text, path);
    if (c.kept.empty()) {
      auto want = reference(c.text);
      ASSERT_FALSE(want.has_value()) << c.text;
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), want.error());
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(got->dump(), c.kept) << c.text;
    }
  }
}

TEST(ParseDom, DamagedTextsGiveTheReferenceResult) {
  const std::string base =
      R"({"op":7,"d":{"requestId":"a-1","requestStatus":{"result":true,"code":100},)"
      R"("responseData":{"scenes":[{"sceneName":"Cảnh 1","sceneIndex":0},{"sceneName":"B\"","sceneIndex":-1.5e3}]}}})";
  std::mt19937 rng(2024);
  for (int round = 0; round < 20000; ++round) {
    expect_same_as_reference(testing::damaged(base, rng));
    if (HasFatalFailure() || HasFailure()) return;
  }
}

}  // namespace
}  // namespace lumo::json
