#include "shell/studio/file_manager.hpp"
#include "shell/studio/studio.hpp"

#include "shell/studio/studio_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using lumo::studio::is_safe_relative_name;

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
  for (const auto& c : cases) EXPECT_EQ(is_safe_relative_name(c.name), c.safe) << '"' << c.name << '"';
}

class LokiFolder : public lumo::test::StudioFixture {};

TEST_F(LokiFolder, FollowsAppdata) {
  auto p = lumo::studio::loki_folder_path();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->string(), root_.string() + "/webcast_mate/loki");

  ::setenv("APPDATA", (root_.string() + "/").c_str(), 1);
  EXPECT_EQ(lumo::studio::loki_folder_path()->string(), root_.string() + "/webcast_mate/loki");

  ::unsetenv("APPDATA");
  EXPECT_EQ(lumo::studio::loki_folder_path().error(), "environment variable not found");
  EXPECT_EQ(lumo::studio::read_beauty_file().error(), "environment variable not found");
  EXPECT_EQ(lumo::studio::save_beauty_file("x").error(), "environment variable not found");
  EXPECT_EQ(lumo::studio::open_folder("").error(), "environment variable not found");

  ::setenv("APPDATA", "/tmp/\xff", 1);
  EXPECT_EQ(lumo::studio::loki_folder_path().error(), "environment variable was not valid unicode: \"/tmp/\uFFFD\"");
}

TEST(AppendName, KeepsTheNameUnchanged) {
  using lumo::studio::append_name;
  EXPECT_EQ(append_name("/a/loki", "sub/x.png").string(), "/a/loki/sub/x.png");
  EXPECT_EQ(append_name("/a/loki/", "x").string(), "/a/loki/x");
  EXPECT_EQ(append_name("/a/loki", "").string(), "/a/loki/");
  EXPECT_EQ(append_name("/a/loki", "s\\x").string(), "/a/loki/s\\x");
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
