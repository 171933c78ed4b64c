/*
 * Windows-only tests of open_folder that check the arguments explorer.exe receives, using a
 * StandIn under root_/bin. SetUp moves APPDATA to a folder whose name fits no ANSI code page and
 * creates a file and a subfolder under its loki folder. This shows whether the path survives the
 * trip as UTF-8. A file is passed after /select,; a folder or the empty name is passed alone; a
 * missing entry fails without starting anything.
 */
#ifdef _WIN32
#include "shell/studio/studio.hpp"

#include "shell/studio/studio_fixture.hpp"
#include "support/environment.hpp"
#include "support/process_windows.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;
using lumo::files::path_to_utf8;
using lumo::testing::StandIn;
using Args = std::vector<std::string>;

// Calls StandIn::run_if_started_as during static initialization, before any test runs; the comma
// expression lets that call sit in a namespace-scope initializer.
const bool explorer_stand_in = (StandIn::run_if_started_as(L"explorer.exe"), true);

class OpenFolderWindows : public lumo::test::StudioFixture {
 protected:
  void SetUp() override {
    StudioFixture::SetUp();
    // A user folder whose name is in no ANSI code page.
    const fs::path appdata = lumo::files::append_name(root_, "V\u0103n An \u65E5\u672C");
    // Replaces the fixture's loki_ so that the expected paths below follow the new APPDATA.
    loki_ = appdata / "webcast_mate" / "loki";
    fs::create_directories(loki_ / "sub");
    std::ofstream(loki_ / "sub" / "name.png") << "png";
    lumo::testing::set_env("APPDATA", path_to_utf8(appdata));
    explorer_ = std::make_unique<StandIn>(root_ / "bin", L"explorer.exe");
  }
  void TearDown() override {
    // The StandIn is destroyed before the base TearDown removes root_, which holds its bin
    // directory.
    explorer_.reset();
    StudioFixture::TearDown();
  }

  std::unique_ptr<StandIn> explorer_;
};

TEST_F(OpenFolderWindows, AFileIsShownSelectedInExplorer) {
  ASSERT_TRUE(lumo::studio::open_folder("sub/name.png"));
  // The name is appended unchanged, so its forward slash survives after the backslash that joins
  // it to the folder.
  EXPECT_EQ(explorer_->arguments(), (Args{"/select,", path_to_utf8(loki_) + "\\sub/name.png"}));
}

TEST_F(OpenFolderWindows, AFolderIsOpenedInExplorer) {
  ASSERT_TRUE(lumo::studio::open_folder("sub"));
  EXPECT_EQ(explorer_->arguments(), (Args{path_to_utf8(loki_) + "\\sub"}));
}

TEST_F(OpenFolderWindows, TheEmptyNameOpensTheLokiFolder) {
  ASSERT_TRUE(lumo::studio::open_folder(""));
  EXPECT_EQ(explorer_->arguments(), (Args{path_to_utf8(loki_) + "\\"}));
}

TEST_F(OpenFolderWindows, AMissingEntryStartsNothing) {
  auto r = lumo::studio::open_folder("sub/missing.png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Kh\u00f4ng tim th\u1ea5y folder/file: " + path_to_utf8(loki_) + "\\sub/missing.png");
  EXPECT_FALSE(explorer_->started());
}

}  // namespace
#endif
