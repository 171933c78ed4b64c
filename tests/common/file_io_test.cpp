#include "common/file_io.hpp"

#include "support/environment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace lumo::files {
namespace {

namespace fs = std::filesystem;

const std::string kUnicodeName = "V\u0103n An \u65E5\u672C";  // "Văn An 日本"

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("lumo_file_io_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string slurp(const fs::path& p) {
    auto bytes = read_file(p);
    return bytes ? *bytes : "<" + bytes.error() + ">";
  }
  fs::path root_;
};

TEST(PathText, Utf8RoundTripsThroughAPath) {
  const fs::path p = path_from_utf8(kUnicodeName);
  EXPECT_EQ(path_to_utf8(p), kUnicodeName);
#ifdef _WIN32
  EXPECT_EQ(p.native(), L"V\u0103n An \u65E5\u672C");
#else
  EXPECT_EQ(p.native(), kUnicodeName);
#endif
  EXPECT_EQ(path_to_utf8(append_name(path_from_utf8("base"), kUnicodeName)),
            std::string("base") + char(fs::path::preferred_separator) + kUnicodeName);
}

#ifdef _WIN32
TEST(PathText, UnpairedSurrogateBecomesReplacementCharacter) {
  EXPECT_EQ(path_to_utf8(fs::path(std::wstring(L"a") + wchar_t(0xD800) + L"b")), "a\uFFFDb");
}
#else
TEST(PathText, InvalidBytesBecomeReplacementCharacter) {
  EXPECT_EQ(path_to_utf8(fs::path("a\xff" "b")), "a\uFFFDb");
}
#endif

TEST(Environment, ValuesAreReadAsUtf8) {
  testing::set_env("LUMO_FILE_IO_TEST", kUnicodeName);
  EXPECT_EQ(env_utf8("LUMO_FILE_IO_TEST"), kUnicodeName);
  testing::unset_env("LUMO_FILE_IO_TEST");
  EXPECT_EQ(env_utf8("LUMO_FILE_IO_TEST"), std::nullopt);
}

TEST_F(FileIo, WritesAndReadsUnderAUnicodeFolder) {
  const fs::path folder = append_name(root_, kUnicodeName);
  fs::create_directories(folder);
  const fs::path file = append_name(folder, "data.json");
  auto out = OutputFile::open(file, OutputFile::Mode::truncate);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->write_all("{\"x\":1}"));
  ASSERT_TRUE(out->flush_to_disk());
  ASSERT_TRUE(out->close());
  EXPECT_EQ(slurp(file), "{\"x\":1}");
  // The name on disk is the UTF-8 name, not a code-page rendering of it.
  bool found = false;
  for (const auto& entry : fs::directory_iterator(root_)) found |= path_to_utf8(entry.path().filename()) == kUnicodeName;
  EXPECT_TRUE(found);
}

TEST_F(FileIo, OpenModes) {
  const fs::path file = root_ / "f.txt";
  std::ofstream(file, std::ios::binary) << "old content";

  auto why = OutputFile::Failure::other;
  EXPECT_FALSE(OutputFile::open(file, OutputFile::Mode::create_new, &why));
  EXPECT_EQ(why, OutputFile::Failure::exists);
  EXPECT_EQ(slurp(file), "old content");

  for (auto mode : {OutputFile::Mode::truncate, OutputFile::Mode::truncate_no_follow}) {
    auto out = OutputFile::open(file, mode);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->write_all("new"));
    ASSERT_TRUE(out->close());
    EXPECT_EQ(slurp(file), "new");
  }

  auto fresh = OutputFile::open(root_ / "g.txt", OutputFile::Mode::create_new);
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_TRUE(fresh->write_all(std::string(100000, 'z')));
  ASSERT_TRUE(fresh->close());
  EXPECT_EQ(slurp(root_ / "g.txt"), std::string(100000, 'z'));
}

#ifndef _WIN32
TEST_F(FileIo, NoFollowRefusesALink) {
  const fs::path target = root_ / "target.txt";
  std::ofstream(target, std::ios::binary) << "keep";
  std::error_code ec;
  fs::create_symlink(target, root_ / "link.txt", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  EXPECT_FALSE(OutputFile::open(root_ / "link.txt", OutputFile::Mode::truncate_no_follow));
  EXPECT_EQ(slurp(target), "keep");
}
#endif

TEST_F(FileIo, RenameOverReplacesAndFailuresAreReported) {
  std::ofstream(root_ / "a", std::ios::binary) << "A";
  std::ofstream(root_ / "b", std::ios::binary) << "B";
  ASSERT_TRUE(rename_over(root_ / "a", root_ / "b"));
  EXPECT_EQ(slurp(root_ / "b"), "A");
  EXPECT_FALSE(fs::exists(root_ / "a"));
  auto missing = rename_over(root_ / "a", root_ / "b");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  EXPECT_FALSE(read_file(root_ / "a"));
  EXPECT_FALSE(read_file(root_));  // a folder
  remove_file(root_ / "b");
  EXPECT_FALSE(fs::exists(root_ / "b"));
}

TEST_F(FileIo, CanonicalPathHasTheCaseOnDisk) {
  fs::create_directories(root_ / "MixedCase");
  std::ofstream(root_ / "MixedCase" / "File.txt") << "x";
  auto canonical = canonical_path(root_ / "MixedCase" / "." / "File.txt");
  ASSERT_TRUE(canonical) << canonical.error();
  const std::string text = path_to_utf8(*canonical);
#ifdef _WIN32
  // Asked in other letter case: the answer is the extended-length form with the stored case.
  auto other_case = canonical_path(root_ / "mixedcase" / "FILE.TXT");
  ASSERT_TRUE(other_case) << other_case.error();
  EXPECT_EQ(path_to_utf8(*other_case), text);
  EXPECT_TRUE(text.starts_with("\\\\?\\")) << text;
  EXPECT_TRUE(text.ends_with("\\MixedCase\\File.txt")) << text;
  auto folder = canonical_path(root_ / "MixedCase");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(path_to_utf8(*folder).ends_with("\\MixedCase")) << path_to_utf8(*folder);
#else
  EXPECT_EQ(*canonical, fs::canonical(root_ / "MixedCase" / "File.txt"));
#endif
  EXPECT_FALSE(canonical_path(root_ / "missing.txt"));
}

}  // namespace
}  // namespace lumo::files
