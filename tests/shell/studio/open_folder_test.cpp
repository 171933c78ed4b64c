/*
 * Tests open_folder on POSIX through a script named xdg-open placed first on PATH. For each call,
 * the script appends one line to a log file, with each argument in brackets. open_folder does not
 * wait for the launched process, so calls() polls that log until the expected number of lines has
 * arrived or a deadline passes. The checks cover which folder opens for a file, a folder or the
 * empty name; that unsafe or missing names launch nothing and give the not-found message; and that
 * a failed launch is reported.
 */
#include "shell/studio/studio.hpp"

#include "shell/studio/studio_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using lumo::test::slurp;
using lumo::test::spit;
namespace fs = std::filesystem;
namespace studio = lumo::studio;

// A stand-in xdg-open, first on PATH, that records its arguments; no session bus, so the file
// manager interface is not tried.
class OpenFolder : public lumo::test::StudioFixture {
 protected:
  void SetUp() override {
    StudioFixture::SetUp();
    bin_ = root_ / "bin";
    log_ = root_ / "xdg-open.log";
    // Single quotes around the log path stop spaces in the temporary root from splitting it; the
    // bare echo ends the call's line.
    spit(bin_ / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + log_.string() +
                                "'\necho >> '" + log_.string() + "'\n");
    // spit writes plain files, so the execute bit must be added before a PATH lookup can start the
    // script.
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  // The recorded calls, once `n` have arrived (the stand-in runs on its own, not waited for).
  std::string calls(std::size_t n) const {
    // The deadline turns a call that never comes into a failed comparison instead of a hung test.
    // Until the log exists, slurp returns an empty string, which counts as zero lines.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const std::string log = slurp(log_);
      if (std::size_t(std::count(log.begin(), log.end(), '\n')) >= n ||
          std::chrono::steady_clock::now() > deadline) {
        return log;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  fs::path bin_;
  fs::path log_;
};

// A directory name is opened as is, a file name opens its containing folder, and the empty name
// opens the loki folder with a trailing "/".
TEST_F(OpenFolder, OpensFoldersAndTheFolderOfAFile) {
  spit(loki_ / "sub" / "name.png", "png");
  struct Case {
    const char* file;
    std::string opened;
  };
  const Case cases[] = {
      {"", loki_.string() + "/"},
      {"sub", loki_.string() + "/sub"},
      {"sub/name.png", loki_.string() + "/sub"},
      {"sub\\name.png", loki_.string() + "/sub"},  // a backslash separates as "/" does
  };
  std::string expected;
  for (const auto& c : cases) {
    auto st = studio::open_folder(c.file);
    ASSERT_TRUE(st) << c.file << ": " << st.error();
    expected += "[" + c.opened + "]\n";
    // The log holds every call so far, so each round compares the whole history and waits for as
    // many lines as have been expected.
    EXPECT_EQ(calls(std::count(expected.begin(), expected.end(), '\n')), expected) << c.file;
  }
}

TEST_F(OpenFolder, UnsafeOrMissingNamesStartNothing) {
  spit(root_ / "outside.txt", "x");
  // Each name either leaves the loki folder, is absolute, carries a drive prefix, or does not
  // exist. All of them give the same not-found message, with the raw name appended.
  const char* names[] = {"../outside.txt", "..\\outside.txt", "sub/../../outside.txt", "/etc", "\\etc",
                         "C:x", "c:\\x", "missing.png", "sub/missing"};
  for (const char* name : names) {
    auto st = studio::open_folder(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error(), "Không tim thấy folder/file: " + loki_.string() + "/" + name);
  }
  // Built with an explicit length so the NUL byte stays inside the name instead of ending it.
  const std::string nul("..\0x", 4);
  auto st = studio::open_folder(nul);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Không tim thấy folder/file: " + loki_.string() + "/" + nul);
  // A call that does start the stand-in shows that none came before it.
  ASSERT_TRUE(studio::open_folder(""));
  EXPECT_EQ(calls(1), "[" + loki_.string() + "/]\n");
  // The pause and the second read catch a late line from an earlier call that the first read might
  // have missed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(slurp(log_), "[" + loki_.string() + "/]\n");
}

TEST_F(OpenFolder, ProcessStartFailureIsReported) {
  ::setenv("PATH", (root_ / "empty").c_str(), 1);
  // PATH names only a directory that does not exist, so starting the program fails. The error must
  // carry both the program name and the system's ENOENT text.
  auto st = studio::open_folder("");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("xdg-open"), std::string::npos) << st.error();
  EXPECT_NE(st.error().find("No such file or directory"), std::string::npos) << st.error();
}

}  // namespace
