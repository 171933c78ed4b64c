/*
 * Checks that iequals_ascii ignores case only for ASCII letters and still needs equal lengths.
 */
#include "common/strings.hpp"

#include <gtest/gtest.h>

TEST(IEqualsAscii, ComparesWithoutAsciiCase) {
  EXPECT_TRUE(lumo::iequals_ascii("HTTPS", "https"));
  EXPECT_TRUE(lumo::iequals_ascii("", ""));
  EXPECT_FALSE(lumo::iequals_ascii("http", "https"));
  EXPECT_FALSE(lumo::iequals_ascii("\xc3\x89", "\xc3\xa9"));  // no Unicode case folding
}
