/*
 * Checks read_update_manifest, which parses the updater's JSON manifest into a
 * CustomUpdateManifest, and read_update_manifest_body, its variant for a fetched response body.
 * Accepted input is either an object with named fields or a four-element array in the order
 * version, url, sha256, notes; values are kept verbatim, and sha256 and notes become empty when
 * absent or null. Rejected input must give the exact error text, including line and column.
 */
#include "shell/update/manifest.hpp"

#include <gtest/gtest.h>

namespace lumo::shell {
namespace {

TEST(UpdateManifest, ReadsObjectAndArrayForms) {
  struct Case {
    std::string in;
    CustomUpdateManifest out;
  };
  // Padding and an all-blank digest are kept as given, and unknown fields such as publishedAt are
  // ignored rather than rejected.
  const Case cases[] = {
      {R"({"version":"11.0.1","url":"https://dl.example/setup.exe","sha256":"ab12","notes":"Sửa lỗi"})",
       {"11.0.1", "https://dl.example/setup.exe", "ab12", "Sửa lỗi"}},
      {R"({"notes":null,"url":"u","publishedAt":"2024-05-01","version":" 11.0.1 "})", {" 11.0.1 ", "u", {}, {}}},
      {R"({"version":"1","url":"u","sha256":"   "})", {"1", "u", "   ", {}}},
      {R"({"version":"","url":""})", {"", "", {}, {}}},  // blankness is checked by the fetch
      {R"(["1.2.3","u",null,"n"])", {"1.2.3", "u", {}, "n"}},
      {R"(["1.2.3","u","ff",null])", {"1.2.3", "u", "ff", {}}},
  };
  for (const auto& c : cases) {
    auto r = read_update_manifest(c.in);
    // ASSERT stops at the first unreadable case, so *r is never read from an error result.
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(UpdateManifest, Faults) {
  struct Case {
    std::string in;
    const char* error;
  };
  // Columns are exact: a missing field is reported just past the closing brace, e.g. column 11 for
  // the 11-character {"url":"u"}, and the duplicate `version` at column 34, the closing quote of
  // the second key; arrays must have exactly four elements, and bytes before the object fail at
  // column 1.
  const Case cases[] = {
      {R"({"url":"u"})", "missing field `version` at line 1 column 11"},
      {R"({"version":"1"})", "missing field `url` at line 1 column 15"},
      {R"({"version":"1","url":"u","version":"2"})", "duplicate field `version` at line 1 column 34"},
      {R"({"version":1,"url":"u"})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"version":"1","url":"u","sha256":false})",
       "invalid type: boolean `false`, expected a string at line 1 column 39"},
      {R"(["1","u",null])", "invalid length 3, expected struct CustomUpdateManifest with 4 elements at line 1 column 14"},
      {R"(["1","u",null,null,"x"])", "trailing characters at line 1 column 20"},
      {R"("x")", "invalid type: string \"x\", expected struct CustomUpdateManifest at line 1 column 3"},
      {"\xef\xbb\xbf{\"version\":\"1\",\"url\":\"u\"}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_update_manifest(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

TEST(UpdateManifest, BodyFaultCarriesDecodingPrefix) {
  // The body variant adds the "error decoding response body: " prefix to the same message, and a
  // trailing CRLF after the object is accepted.
  auto r = read_update_manifest_body(R"({"version":"1"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "error decoding response body: missing field `url` at line 1 column 15");
  EXPECT_TRUE(read_update_manifest_body("{\"version\":\"1\",\"url\":\"u\"}\r\n"));
}

}  // namespace
}  // namespace lumo::shell
