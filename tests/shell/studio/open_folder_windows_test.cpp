#ifdef _WIN32
#include "shell/studio/studio.hpp"

#include "shell/studio/studio_fixture.hpp"
#include "support/environment.hpp"
#include "support/win32_process.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using lumo::files::path_from_utf8;
using lumo::files::path_to_utf8;

constexpr const char* kRecordVariable = "LUMO_TEST_EXPLORER_RECORD";
constexpr const char* kMutexVariable = "LUMO_TEST_EXPLORER_MUTEX";

// Started under the name explorer.exe, the test program stands in for Explorer: it holds a named
// mutex until it ends (so the test can wait for its end), writes the arguments it got into the
// record file (one per line, written beside and renamed into place) and ends.
const struct FakeExplorer {
  FakeExplorer() {
    if (lumo::testing::own_program().filename() != L"explorer.exe") return;
    const auto mutex_name = lumo::files::env_utf8(kMutexVariable);
    const auto record = lumo::files::env_utf8(kRecordVariable);
    if (!mutex_name || !record) ExitProcess(2);
    CreateMutexW(nullptr, TRUE, lumo::win32::widen(*mutex_name).c_str());
    std::string text;
    for (const auto& arg : lumo::testing::own_arguments()) text += arg + "\n";
    const fs::path target = path_from_utf8(*record);
    const fs::path temp = path_from_utf8(*record + ".part");
    std::ofstream(temp, std::ios::binary) << text;
    ExitProcess(lumo::files::rename_over(temp, target) ? 0 : 3);
  }
} fake_explorer;

class OpenFolderWindows : public lumo::test::StudioFixture {
 protected:
  void SetUp() override {
    StudioFixture::SetUp();
    // A user folder whose name is not in any ANSI code page.
    appdata_ = lumo::files::append_name(root_, "V\u0103n An \u65E5\u672C");
    loki_ = appdata_ / "webcast_mate" / "loki";
    fs::create_directories(loki_ / "sub");
    std::ofstream(loki_ / "sub" / "name.png") << "png";
    lumo::testing::set_env("APPDATA", path_to_utf8(appdata_));

    // The program search looks in the working folder before the system folders.
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    fs::copy_file(lumo::testing::own_program(), bin_ / "explorer.exe");
    GetCurrentDirectoryW(MAX_PATH, saved_folder_);
    SetCurrentDirectoryW(bin_.c_str());
    record_ = root_ / "explorer-args.txt";
    mutex_name_ = lumo::testing::unique_name("lumo-test-explorer");
    lumo::testing::set_env(kRecordVariable, path_to_utf8(record_));
    lumo::testing::set_env(kMutexVariable, mutex_name_);
  }
  void TearDown() override {
    SetCurrentDirectoryW(saved_folder_);
    lumo::testing::unset_env(kRecordVariable);
    lumo::testing::unset_env(kMutexVariable);
    StudioFixture::TearDown();
  }

  // The arguments the stand-in got, once it has ended.
  std::vector<std::string> explorer_arguments() {
    if (!lumo::testing::pump_until([&] { return fs::exists(record_); })) return {"<no start>"};
    if (HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, lumo::win32::widen(mutex_name_).c_str())) {
      const DWORD waited = WaitForSingleObject(m, 60000);
      CloseHandle(m);
      if (waited != WAIT_ABANDONED && waited != WAIT_OBJECT_0) return {"<still running>"};
    }
    std::vector<std::string> args;
    std::string text = lumo::test::slurp(record_);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      args.push_back(text.substr(start, end - start));
    if (!args.empty()) args.erase(args.begin());  // the program itself
    return args;
  }

  fs::path appdata_, bin_, record_;
  std::string mutex_name_;
  wchar_t saved_folder_[MAX_PATH] = {};
};

TEST_F(OpenFolderWindows, AFileIsShownSelectedInExplorer) {
  ASSERT_TRUE(lumo::studio::open_folder("sub/name.png"));
  EXPECT_EQ(explorer_arguments(), (std::vector<std::string>{"/select,", path_to_utf8(loki_) + "\\sub/name.png"}));
}

TEST_F(OpenFolderWindows, AFolderIsOpenedInExplorer) {
  ASSERT_TRUE(lumo::studio::open_folder("sub"));
  EXPECT_EQ(explorer_arguments(), (std::vector<std::string>{path_to_utf8(loki_) + "\\sub"}));
}

TEST_F(OpenFolderWindows, TheEmptyNameOpensTheLokiFolder) {
  ASSERT_TRUE(lumo::studio::open_folder(""));
  EXPECT_EQ(explorer_arguments(), (std::vector<std::string>{path_to_utf8(loki_) + "\\"}));
}

TEST_F(OpenFolderWindows, AMissingEntryStartsNothing) {
  auto r = lumo::studio::open_folder("sub/missing.png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Kh\u00f4ng tim th\u1ea5y folder/file: " + path_to_utf8(loki_) + "\\sub/missing.png");
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
#endif
