/*
 * Windows-only checks that a saved installer is started the right way: an .msi is handed to
 * msiexec with /i and /passive, any other program runs with no arguments, and a failed start
 * yields an error with a fixed prefix. The programs started are this test executable, registered
 * during static initialization under the names it may be started as. Each test works in its own
 * randomly named temporary folder whose name holds a space and a non-ASCII letter, so every path
 * passes through the UTF-8 conversions.
 */
#ifdef _WIN32
#include "shell/update/update.hpp"

#include "support/process_windows.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

namespace lumo::shell {
namespace {

namespace fs = std::filesystem;
using lumo::files::path_to_utf8;
using lumo::testing::StandIn;
using Args = std::vector<std::string>;

// The comma operator makes the registration run during static initialization, before any test, and
// the bool only gives the call something to initialize.
const bool msiexec_stand_in = (StandIn::run_if_started_as(L"msiexec.exe"), true);
// As an installer program: the test program, started under the installer's own name.
const bool installer_stand_in = (StandIn::run_if_started_as(L"lumo-11.0.1-installer.exe"), true);

class InstallerWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps concurrent runs apart; the name is built as UTF-8 and converted, so
    // the non-ASCII letter reaches every path below.
    root_ = fs::temp_directory_path() /
            files::path_from_utf8("lumo installer V\u0103n " + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(InstallerWindows, AnMsiGoesToMsiexecPassively) {
  StandIn msiexec(root_ / "bin", L"msiexec.exe");
  const fs::path installer = root_ / "lumo-11.0.1-installer.MSI";
  auto saved = save_installer(installer, "msi");
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(launch_installer(*saved));
  // The installer's full path is passed unchanged as the second argument, upper-case ".MSI"
  // included.
  EXPECT_EQ(msiexec.arguments(), (Args{"/i", path_to_utf8(installer), "/passive"}));
}

TEST_F(InstallerWindows, AProgramIsStartedWithoutArguments) {
  const fs::path folder = root_ / "download";
  ASSERT_TRUE(prepare_download_folder(folder));
  StandIn installer(folder, L"lumo-11.0.1-installer.exe");
  // Saved anew, as the updater does, with the stand-in's own bytes.
  const fs::path program = folder / "lumo-11.0.1-installer.exe";
  std::ifstream in(program, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Closing first releases the read handle before save_installer writes to the same path.
  in.close();
  auto saved = save_installer(program, bytes);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(launch_installer(*saved));
  EXPECT_EQ(installer.arguments(), Args{});
}

TEST_F(InstallerWindows, AFailedStartSaysWhy) {
  // Saving succeeds; only the start fails, because the content is not an executable.
  auto saved = save_installer(root_ / "not-a-program.exe", "not a program");
  ASSERT_TRUE(saved) << saved.error();
  auto r = launch_installer(*saved);
  ASSERT_FALSE(r);
  // Only the prefix is fixed; the reason after the colon comes from the system.
  EXPECT_TRUE(r.error().starts_with("Kh\u00f4ng ch\u1ea1y \u0111\u01b0\u1ee3c tr\u00ecnh c\u1eadp nh\u1eadt: ")) << r.error();
}

}  // namespace
}  // namespace lumo::shell
#endif
