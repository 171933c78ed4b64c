/*
 * Windows single-instance tests: the mutex and window names come from the identifier, and a first
 * start holds a named mutex plus a hidden window that takes hand-overs as WM_COPYDATA of one data
 * kind. Later starts run as child processes of this same test program, chosen by a `--child=`
 * mode, with a chosen working folder. Each child reports its role through its exit code. Each test
 * gets its own identifier and scratch folder from the fixture, so no claim from one test meets
 * another's.
 */
#ifdef _WIN32
#include "framework/single_instance.hpp"
#include "framework/windows/single_instance.hpp"

#include "common/file_io.hpp"
#include "common/text_windows.hpp"
#include "shell/fakes.hpp"
#include "support/process_windows.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace lumo::framework {
namespace {

namespace fs = std::filesystem;

// Exit codes through which a child reports its role to the parent, since the claim result cannot
// cross processes; kFailed also covers a claim that returned an error.
enum ChildExit : int { kHandedOver = 0, kPrimary = 2, kOrdinary = 3, kFailed = 4 };

// `--child=claim <identifier> ...`: a later start, handing over its folder and arguments.
const testing::ChildMode claim_mode("claim", [](const std::vector<std::string>& args) {
  // No receiver callback is passed: a child is only ever a later start, and it sends its own
  // working folder and full argument list.
  auto claim = WindowsInstance::claim(args.at(2), encode_handover(current_folder_utf8(), own_arguments_utf8()), {});
  if (!claim) return int(kFailed);
  switch ((*claim)->role()) {
    case WindowsInstance::Role::HandedOver: return int(kHandedOver);
    case WindowsInstance::Role::Primary: return int(kPrimary);
    case WindowsInstance::Role::Ordinary: return int(kOrdinary);
  }
  // Reached only if role() returns a value outside the three cases above.
  return int(kFailed);
});

// Only the identifier is filled in, because that is what decides the names a plugin claims under.
framework::Context context_for(const std::string& identifier) {
  framework::Context context;
  context.identifier = identifier;
  return context;
}

// `--child=plugin <identifier> ...`: the program's start with the plugin; it ends the process
// itself when it handed over.
const testing::ChildMode plugin_mode("plugin", [](const std::vector<std::string>& args) {
  // The child builds a FakeApp for the identifier given on its command line, so it competes for
  // the same names as the parent's plugin.
  shell::testing::FakeApp app(context_for(args.at(2)));
  SingleInstancePlugin plugin({});
  // Exit 8 marks an init that failed, kept apart from 7, which marks a start that went on to run
  // by itself.
  if (!plugin.init(app)) return 8;
  return 7;  // runs on its own
});

// The three names differ only by suffix, so one identifier gives one mutex, class and title; the
// data kind is checked as a fixed value.
TEST(SingleInstanceNames, FollowTheIdentifier) {
  const auto names = single_instance_names("com.brisol.lumolumo");
  EXPECT_EQ(names.mutex, "com.brisol.lumolumo-sim");
  EXPECT_EQ(names.window_class, "com.brisol.lumolumo-sic");
  EXPECT_EQ(names.window_title, "com.brisol.lumolumo-siw");
  EXPECT_EQ(kHandoverDataKind, 1542u);
}

class WindowsSingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    identifier_ = testing::unique_name("com.brisol.lumolumo.test");
    // The folder name mixes Latin diacritics and CJK, so the hand-over's working folder must
    // survive conversion to UTF-8 and back.
    folder_ = fs::temp_directory_path() / files::path_from_utf8("lumo si V\u0103n An \u65E5\u672C " +
                                                                std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a folder that will not delete from throwing out of TearDown.
    fs::remove_all(folder_, ec);
  }
  std::string identifier_;
  fs::path folder_;
};

TEST_F(WindowsSingleInstance, TheFirstStartKeepsAHiddenMessageWindow) {
  auto first = WindowsInstance::claim(identifier_, "", {});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)->role(), WindowsInstance::Role::Primary);
  const auto names = single_instance_names(identifier_);
  HWND found = FindWindowW(win32::widen(names.window_class).c_str(), win32::widen(names.window_title).c_str());
  EXPECT_EQ(found, (*first)->window());
  EXPECT_FALSE(IsWindowVisible(found));
  RECT rect{};
  GetWindowRect(found, &rect);
  EXPECT_EQ(rect.left, 0);
  EXPECT_EQ(rect.top, 0);
  EXPECT_EQ(rect.right, 0);
  EXPECT_EQ(rect.bottom, 0);
  const LONG_PTR ex = GetWindowLongPtrW(found, GWL_EXSTYLE);
  for (LONG_PTR flag : {LONG_PTR(WS_EX_NOACTIVATE), LONG_PTR(WS_EX_LAYERED), LONG_PTR(WS_EX_TOOLWINDOW), LONG_PTR(WS_EX_TRANSPARENT)})
    EXPECT_TRUE(ex & flag) << std::hex << flag;
  EXPECT_TRUE(GetWindowLongPtrW(found, GWL_STYLE) & WS_POPUP);

  // The mutex is held: a named mutex of that name already exists.
  HANDLE again = CreateMutexW(nullptr, FALSE, win32::widen(names.mutex).c_str());
  // CreateMutexW still returns a handle for an existing name; only GetLastError shows that the
  // first start already made it.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  // Closing this extra handle leaves the first start's handle as the mutex's only holder, so
  // reset() below can free the name.
  CloseHandle(again);

  // Dropped: both are gone, and the next claim is the first again.
  first->reset();
  EXPECT_EQ(FindWindowW(win32::widen(names.window_class).c_str(), win32::widen(names.window_title).c_str()), nullptr);
  auto next = WindowsInstance::claim(identifier_, "", {});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)->role(), WindowsInstance::Role::Primary);
}

TEST_F(WindowsSingleInstance, ALaterStartHandsItsFolderAndArgumentsOverAndEnds) {
  std::vector<std::string> received;
  auto first = WindowsInstance::claim(identifier_, "", [&](std::string_view data) { received.emplace_back(data); });
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)->role(), WindowsInstance::Role::Primary);

  // Cases for command-line quoting: a space, non-ASCII text, a trailing backslash and the frame
  // separator.
  const std::vector<std::string> extra{"two words", "V\u0103n An \u65E5\u672C", "end\\", "x|y"};
  std::vector<std::string> args{"--child=claim", identifier_};
  args.insert(args.end(), extra.begin(), extra.end());
  // The third argument sets the child's working folder, which the hand-over must report as cwd.
  testing::ChildProcess second(testing::own_program(), args, folder_);
  ASSERT_TRUE(second.started()) << second.error();
  EXPECT_EQ(second.wait(), DWORD(kHandedOver));

  ASSERT_EQ(received.size(), 1u);
  const std::string& data = received[0];
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), '\0');  // the NUL is sent with the text
  const Handover h = decode_handover(data);
  // The folder goes through the same UTF-8 conversion on both sides, so the non-ASCII name must
  // come back unchanged.
  EXPECT_EQ(h.cwd, files::path_to_utf8(folder_));
  // The arguments are joined by "|", so one holding a "|" comes back split in two.
  std::vector<std::string> expected{files::path_to_utf8(testing::own_program()), "--child=claim", identifier_};
  expected.insert(expected.end(), {"two words", "V\u0103n An \u65E5\u672C", "end\\", "x", "y"});
  EXPECT_EQ(h.args, expected);
}

TEST_F(WindowsSingleInstance, ThePluginOfALaterStartHandsOverToThePluginOfTheFirst) {
  shell::testing::FakeApp app(context_for(identifier_));
  struct Call {
    std::vector<std::string> args;
    std::string cwd;
  };
  std::vector<Call> calls;
  // The callback checks it is given the very App that was initialised, then records the decoded
  // arguments and folder.
  SingleInstancePlugin plugin([&](App& called, std::vector<std::string> args, std::string cwd) {
    EXPECT_EQ(&called, &app);
    calls.push_back({std::move(args), std::move(cwd)});
  });
  ASSERT_TRUE(plugin.init(app));

  testing::ChildProcess second(testing::own_program(), {"--child=plugin", identifier_, "a b"}, folder_);
  ASSERT_TRUE(second.started()) << second.error();
  EXPECT_EQ(second.wait(), DWORD(0));  // ended by the plugin, before running on its own
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, files::path_to_utf8(folder_));
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{files::path_to_utf8(testing::own_program()), "--child=plugin", identifier_, "a b"}));

  // With the first one's window gone (the mutex still held elsewhere), a later start runs on its own.
  const auto names = single_instance_names(identifier_);
  // This process still owns the mutex, so the third start sees the name taken but finds no window
  // to send to.
  DestroyWindow(FindWindowW(win32::widen(names.window_class).c_str(), win32::widen(names.window_title).c_str()));
  testing::ChildProcess third(testing::own_program(), {"--child=plugin", identifier_});
  ASSERT_TRUE(third.started()) << third.error();
  // Exit 7 shows plugin.init succeeded and the child went on by itself instead of ending.
  EXPECT_EQ(third.wait(), DWORD(7));
}

TEST_F(WindowsSingleInstance, WithTheMutexButNoWindowALaterStartRunsOnItsOwn) {
  const auto names = single_instance_names(identifier_);
  // The test owns the mutex itself and creates no window, which is the state of a holder that
  // cannot receive.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, win32::widen(names.mutex).c_str());
  ASSERT_NE(mutex, nullptr);
  testing::ChildProcess second(testing::own_program(), {"--child=claim", identifier_});
  ASSERT_TRUE(second.started()) << second.error();
  EXPECT_EQ(second.wait(), DWORD(kOrdinary));
  CloseHandle(mutex);
}

TEST_F(WindowsSingleInstance, MessagesOfAnotherKindAreIgnored) {
  int calls = 0;
  auto first = WindowsInstance::claim(identifier_, "", [&](std::string_view) { ++calls; });
  ASSERT_TRUE(first) << first.error();
  char text[] = "x|y";
  // sizeof text is 4, so the NUL is sent with the text; only dwData differs from a real hand-over.
  COPYDATASTRUCT data{1543, sizeof text, text};
  EXPECT_EQ(SendMessageW((*first)->window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), FALSE);
  data.dwData = kHandoverDataKind;
  EXPECT_EQ(SendMessageW((*first)->window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), TRUE);
  // Only the message of the right kind reached the callback; the one of kind 1543 was refused with
  // FALSE.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace lumo::framework
#endif
