/*
 * Tests reading and saving the beauty data file, data.json, in the fixture's loki_ folder. A read
 * returns the raw text, byte order mark and CRLF included, and fails if the text is not UTF-8. A
 * save copies the previous content to data_backup.json when that content is UTF-8, writes through
 * a hidden temporary beside the file, and keeps the file's permissions. A failed save leaves
 * data.json as it was and no stray files behind.
 */
#include "shell/studio/studio.hpp"

#include "shell/studio/studio_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

namespace {

using lumo::test::slurp;
using lumo::test::spit;
namespace fs = std::filesystem;
namespace studio = lumo::studio;

class BeautyFile : public lumo::test::StudioFixture {
 protected:
  fs::path data() const { return loki_ / "data.json"; }
  fs::path backup() const { return loki_ / "data_backup.json"; }
  // Nothing but the two files (no temporary left behind).
  std::vector<std::string> loki_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(loki_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(BeautyFile, ReadReturnsTextWithByteOrderMark) {
  // The byte order mark is not stripped and the line ending is not converted.
  spit(data(), "\xEF\xBB\xBF{\"beauty\":1}\r\n");
  auto text = studio::read_beauty_file();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "\xEF\xBB\xBF{\"beauty\":1}\r\n");
}

TEST_F(BeautyFile, ReadFailures) {
  // The error texts are the system's strerror messages, passed through.
  EXPECT_EQ(studio::read_beauty_file().error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(data()));
  // A lone lead byte at the end of a sequence makes the text invalid UTF-8, so the read fails.
  spit(data(), "{\"a\":\"\xC3\"}");
  EXPECT_EQ(studio::read_beauty_file().error(), "stream did not contain valid UTF-8");
  fs::remove(data());
  fs::create_directory(data());
  EXPECT_EQ(studio::read_beauty_file().error(), "Is a directory");
}

TEST_F(BeautyFile, SaveKeepsOnePreviousCopy) {
  ASSERT_TRUE(studio::save_beauty_file("X"));  // first save: nothing to back up
  EXPECT_EQ(slurp(data()), "X");
  EXPECT_FALSE(fs::exists(backup()));

  ASSERT_TRUE(studio::save_beauty_file("A"));
  ASSERT_TRUE(studio::save_beauty_file("B — mới"));
  EXPECT_EQ(slurp(data()), "B — mới");
  EXPECT_EQ(slurp(backup()), "A");

  // An empty save still rotates: the previous text becomes the backup, and data.json is left as an
  // empty file.
  ASSERT_TRUE(studio::save_beauty_file(""));
  EXPECT_TRUE(fs::exists(data()));
  EXPECT_EQ(fs::file_size(data()), 0u);
  EXPECT_EQ(slurp(backup()), "B — mới");
  EXPECT_EQ(loki_names(), (std::vector<std::string>{"data.json", "data_backup.json"}));
}

TEST_F(BeautyFile, UnreadablePreviousTextMakesNoBackup) {
  spit(backup(), "older");
  // FF FE is not valid UTF-8, so no backup is taken and the older backup stays as it is.
  spit(data(), "\xFF\xFE not utf-8");
  ASSERT_TRUE(studio::save_beauty_file("new"));
  EXPECT_EQ(slurp(data()), "new");
  EXPECT_EQ(slurp(backup()), "older");
}

TEST_F(BeautyFile, SaveKeepsPermissions) {
  spit(data(), "old");
  // Owner read and write only, mode 0600, which must survive the replace.
  fs::permissions(data(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(studio::save_beauty_file("new"));
  EXPECT_EQ(fs::status(data()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(BeautyFile, SaveWithoutLokiCreatesNothing) {
  // A save does not create the folder; its absence comes back as the error.
  fs::remove_all(loki_);
  auto st = studio::save_beauty_file("data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(loki_));
}

TEST_F(BeautyFile, FailedOpenLeavesOldContent) {
  spit(data(), "old");
  // A directory where the temporary would be opened makes that open fail.
  fs::create_directory(loki_ / ".data.json.tmp");  // the temporary cannot be created
  auto st = studio::save_beauty_file("new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Is a directory");
  EXPECT_EQ(slurp(data()), "old");
  // The backup already holds "old", so the backup is copied before the temporary is opened.
  EXPECT_EQ(slurp(backup()), "old");
  EXPECT_TRUE(fs::is_directory(loki_ / ".data.json.tmp"));  // not ours to remove
}

TEST_F(BeautyFile, FailedWriteLeavesOldContent) {
  // A file size limit makes the write fail half-way, as a full disk would (root is not stopped by it).
  spit(data(), "old content");
  // With SIGXFSZ ignored, going past the limit makes write fail with EFBIG instead of killing the
  // test process.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit low = saved;
  // A 4096-byte soft limit against a 100000-byte save makes the temporary fail part-way.
  low.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  auto st = studio::save_beauty_file(std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit was restored just above, before any assertion could return early.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "File too large");
  EXPECT_EQ(slurp(data()), "old content");
  EXPECT_EQ(slurp(backup()), "old content");
  // The partly written temporary is gone, and both real files keep the old content.
  EXPECT_EQ(loki_names(), (std::vector<std::string>{"data.json", "data_backup.json"}));
}

}  // namespace
