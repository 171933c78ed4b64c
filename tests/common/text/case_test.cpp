/*
 * Checks that to_lower_unicode lowercases UTF-8 fully: non-ASCII letters are mapped, one code
 * point may become several, and invalid bytes become U+FFFD.
 */
#include "common/text/case.hpp"

#include <gtest/gtest.h>

namespace lumo::text {
namespace {

TEST(ToLowerUnicode, FullMapping) {
  EXPECT_EQ(to_lower_unicode("HTTP 401 Unauthorized"), "http 401 unauthorized");
  EXPECT_EQ(to_lower_unicode("INVALID TO\u212aEN"), "invalid token");  // KELVIN SIGN
  EXPECT_EQ(to_lower_unicode("\u0130STANBUL"), "i\u0307stanbul");
  EXPECT_EQ(to_lower_unicode("Không Tìm Thấy WBStore"), "không tìm thấy wbstore");
  EXPECT_EQ(to_lower_unicode("A\xff" "B"), "a\ufffd" "b");
  EXPECT_EQ(to_lower_unicode(""), "");
}

}  // namespace
}  // namespace lumo::text
