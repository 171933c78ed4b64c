/*
 * Unit tests for the studio's path helpers: the relative-name check, the loki folder path taken
 * from APPDATA, reading and saving the beauty file under that folder, name appending, and Windows
 * command-line quoting. The LokiFolder tests use StudioFixture, which points APPDATA at a fresh
 * temporary root before each test, so every expected path is built from root_. Tests that unset or
 * corrupt APPDATA do so after the fixture has set it, and the next test's SetUp sets it again.
 */
#include "shell/studio/file_manager.hpp"
#include "shell/studio/studio.hpp"

#include "shell/studio/studio_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using lumo::studio::is_safe_relative_name;
namespace fs = std::filesystem;
using lumo::test::slurp;
using lumo::test::spit;

// The cases show the rule. A name fails if any component, split on either slash or backslash, is
// exactly "..", if it starts with a slash or backslash, or if it starts with a letter followed by
// a colon. Dots inside a component, "." components and the empty name all pass.
TEST(SafeRelativeName, Cases) {
  struct Case {
    const char* name;
    bool safe;
  };
  const Case cases[] = {
      {"", true},
      {"filter", true},
      {"sub/name.png", true},
      {"sub\\name.png", true},
      {"a..b", true},
      {"..a", true},
      {"a..", true},
      {"...", true},
      {".", true},
      {"./x", true},
      {"x/./y", true},
      {"1:x", true},      // digit, not a drive letter
      {"ab:c", true},     // colon not second
      {"..", false},
      {"../x", false},
      {"..\\x", false},
      {"a/../b", false},
      {"a\\..\\b", false},
      {"a/..", false},
      {"a\\..", false},
      {"/etc/passwd", false},
      {"\\x", false},
      {"\\\\server\\share", false},
      {"//server/share", false},
      {"C:", false},
      {"c:x", false},
      {"Z:\\x", false},
      {"d:/x", false},
  };
  // The name is printed in quotes so that a failing empty case still shows up in the output.
  for (const auto& c : cases) EXPECT_EQ(is_safe_relative_name(c.name), c.safe) << '"' << c.name << '"';
}

class LokiFolder : public lumo::test::StudioFixture {};

TEST_F(LokiFolder, FollowsAppdata) {
  auto p = lumo::studio::loki_folder_path();
  ASSERT_TRUE(p) << p.error();
  const std::string sep(1, char(fs::path::preferred_separator));
  // With root_ as APPDATA the folder is root_/webcast_mate/loki, joined with the platform's own
  // separator.
  const std::string expected = root_.string() + sep + "webcast_mate" + sep + "loki";
  EXPECT_EQ(p->string(), expected);

  // A trailing separator on APPDATA must not give a doubled separator in the result.
  lumo::testing::set_env("APPDATA", root_.string() + sep);
  EXPECT_EQ(lumo::studio::loki_folder_path()->string(), expected);

  lumo::testing::unset_env("APPDATA");
  // Without APPDATA each of these four calls returns the folder lookup's error unchanged.
  EXPECT_EQ(lumo::studio::loki_folder_path().error(), "environment variable not found");
  EXPECT_EQ(lumo::studio::read_beauty_file().error(), "environment variable not found");
  EXPECT_EQ(lumo::studio::save_beauty_file("x").error(), "environment variable not found");
  EXPECT_EQ(lumo::studio::open_folder("").error(), "environment variable not found");

#ifdef _WIN32
  // Not valid text on Windows: an unpaired surrogate.
  _wputenv_s(L"APPDATA", L"C:\\tmp\\\xD800");
  // The invalid value is echoed in the error, with U+FFFD in place of the bad unit.
  EXPECT_EQ(lumo::studio::loki_folder_path().error(), "environment variable was not valid unicode: \"C:\\tmp\\\uFFFD\"");
#else
  // The byte 0xFF never appears in UTF-8, so the same error is expected on POSIX, with that byte
  // shown as U+FFFD.
  lumo::testing::set_env("APPDATA", "/tmp/\xff");
  EXPECT_EQ(lumo::studio::loki_folder_path().error(), "environment variable was not valid unicode: \"/tmp/\uFFFD\"");
#endif
}

TEST_F(LokiFolder, ReadsAUnicodeAppdataExactly) {
  const std::string name = "V\u0103n An \u65E5\u672C";  // "Văn An 日本"
  const fs::path appdata = lumo::files::append_name(root_, name);
  // The data file is written before APPDATA is set, so the read must find it through the Unicode
  // path exactly as encoded.
  spit(appdata / "webcast_mate" / "loki" / "data.json", "{\"beauty\":1}");
  lumo::testing::set_env("APPDATA", lumo::files::path_to_utf8(appdata));
  auto loki = lumo::studio::loki_folder_path();
  ASSERT_TRUE(loki) << loki.error();
  const char sep = char(fs::path::preferred_separator);
  EXPECT_EQ(lumo::files::path_to_utf8(*loki),
            lumo::files::path_to_utf8(root_) + sep + name + sep + "webcast_mate" + sep + "loki");
  auto text = lumo::studio::read_beauty_file();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "{\"beauty\":1}");
  // Saving overwrites data.json and keeps the previous content in data_backup.json.
  ASSERT_TRUE(lumo::studio::save_beauty_file("{\"beauty\":2}"));
  EXPECT_EQ(slurp(appdata / "webcast_mate" / "loki" / "data.json"), "{\"beauty\":2}");
  EXPECT_EQ(slurp(appdata / "webcast_mate" / "loki" / "data_backup.json"), "{\"beauty\":1}");
}

// append_name adds a separator only when the base lacks one, and it never rewrites separators
// inside the name. An empty name still adds one: "/a/loki" plus "" gives "/a/loki/".
TEST(AppendName, KeepsTheNameUnchanged) {
  using lumo::studio::append_name;
#ifdef _WIN32
  EXPECT_EQ(append_name("C:\\a\\loki", "sub/x.png").native(), L"C:\\a\\loki\\sub/x.png");
  EXPECT_EQ(append_name("C:\\a\\loki\\", "x").native(), L"C:\\a\\loki\\x");
  EXPECT_EQ(append_name("C:/a/loki/", "x").native(), L"C:/a/loki/x");
  EXPECT_EQ(append_name("C:\\a\\loki", "").native(), L"C:\\a\\loki\\");
#else
  EXPECT_EQ(append_name("/a/loki", "sub/x.png").string(), "/a/loki/sub/x.png");
  EXPECT_EQ(append_name("/a/loki/", "x").string(), "/a/loki/x");
  EXPECT_EQ(append_name("/a/loki", "").string(), "/a/loki/");
  EXPECT_EQ(append_name("/a/loki", "s\\x").string(), "/a/loki/s\\x");
#endif
}

TEST(WindowsCommandLine, QuotesByTheUsualRules) {
  using lumo::studio::windows_command_line;
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"explorer", "C:\\Users\\an\\AppData\\Roaming\\webcast_mate\\loki"},
       "explorer C:\\Users\\an\\AppData\\Roaming\\webcast_mate\\loki"},
      {{"explorer", "/select,", "C:\\Users\\Văn An\\loki\\sub/a.png"},
       "explorer /select, \"C:\\Users\\Văn An\\loki\\sub/a.png\""},
      {{"explorer", "C:\\dir with space\\"}, "explorer \"C:\\dir with space\\\\\""},
      {{"x", ""}, "x \"\""},
      {{"x", "a\"b"}, "x a\\\"b"},
      {{"x", "a\\\"b c"}, "x \"a\\\\\\\"b c\""},
      {{"x", "tab\there"}, "x \"tab\there\""},
      {{"x", "no\\\\quote"}, "x no\\\\quote"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.args), c.line);
}

}  // namespace
