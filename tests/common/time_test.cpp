/*
 * Checks that unix_millis_now is past a fixed threshold and does not decrease between two calls.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

TEST(UnixMillisNow, IsAfter2020AndMonotoneEnough) {
  const auto a = lumo::unix_millis_now();
  const auto b = lumo::unix_millis_now();
  EXPECT_GT(a, 1577836800000ULL);  // 2020-01-01
  EXPECT_LE(a, b);
}
