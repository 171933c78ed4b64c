#include "common/text/white_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumo::text {
namespace {

TEST(TrimUnicodeWhiteSpace, RemovesEveryWhiteSpaceCodePointAtBothEnds) {
  const char* spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                          "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                          "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* ws : spaces) {
    SCOPED_TRACE(testing::PrintToString(std::string(ws)));
    const std::string s = std::string(ws) + ws + "a b" + ws;
    EXPECT_EQ(trim_unicode_white_space(s), "a b");
  }
}

TEST(TrimUnicodeWhiteSpace, KeepsLookAlikesAndInvalidBytes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // U+200B zero width space is not White_Space
      {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},        // U+FEFF neither
      {"\xE1\xA0\x8E" "x", "\xE1\xA0\x8E" "x"},  // U+180E lost the property in Unicode 6.3
      {" \xA0", "\xA0"},                         // a bare continuation byte is not U+00A0
      {"\xC2 ", "\xC2"},                         // truncated sequence
      {"\xC0\xA0x", "\xC0\xA0x"},                // overlong space
      {"   ", ""},
      {"", ""},
      {"\xC2\xA0Vi\xE1\xBB\x87t\xE3\x80\x80", "Vi\xE1\xBB\x87t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trim_unicode_white_space(c.in), c.out);
  }
}

}  // namespace
}  // namespace lumo::text
