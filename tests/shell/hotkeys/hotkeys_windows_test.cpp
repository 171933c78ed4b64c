/*
 * Win32-only tests of the real GlobalShortcutPlugin, initialised against a FakeApp in SetUp. Its
 * handler appends each press to presses_. A child run of this same program holds Alt+A so a
 * conflict with another process can be shown. Registrations are cross-checked with raw
 * RegisterHotKey calls, typed keys from SendInput must reach the handler through pumped messages,
 * and a hand-posted WM_HOTKEY with an id the plugin did not register must be ignored.
 */
#ifdef _WIN32
#include "shell/hotkeys/hotkeys.hpp"

#include "shell/fakes.hpp"
#include "support/process_windows.hpp"

#include <gtest/gtest.h>

#include <windows.h>

namespace lumo::hotkeys {
namespace {

using Keys = std::vector<std::string>;

// `--child=hold-alt-a <event>`: another program that holds Alt+A, signals the event, then waits
// to be ended.
const lumo::testing::ChildMode hold_mode("hold-alt-a", [](const std::vector<std::string>& args) {
  // The exit codes tell apart a failed registration (2) from a failed event signal (3).
  if (!RegisterHotKey(nullptr, 1, MOD_ALT | MOD_NOREPEAT, 'A')) return 2;
  // args.at(2) throws std::out_of_range if the event name was not passed.
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, win32::widen(args.at(2)).c_str());
  if (!ready || !SetEvent(ready)) return 3;
  // The hotkey stays registered as long as this process lives.
  Sleep(INFINITE);
  return 0;
});

struct Press {
  std::string code;
  framework::ShortcutState state;
};

class WindowsHotkeys : public ::testing::Test {
 protected:
  // A failed init aborts the test before any registration is attempted.
  void SetUp() override { ASSERT_TRUE(plugin_.init(app_)); }

  std::vector<Press> presses_;
  shell::testing::FakeApp app_;
  // presses_ is declared before plugin_, so it exists before the handler can run and is destroyed
  // after the plugin.
  framework::GlobalShortcutPlugin plugin_{
      [this](framework::App&, const framework::Hotkey& h, framework::ShortcutState s) { presses_.push_back({h.code, s}); }};
  GlobalHotkeyState state_;
};

TEST_F(WindowsHotkeys, ACombinationAnotherProgramHoldsGoesToFailedKeys) {
  const std::string event_name = lumo::testing::unique_name("lumo-hotkey-ready");
  // A manual-reset event is created unsignalled before the child starts, so the child's OpenEventW
  // finds it.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, win32::widen(event_name).c_str());
  ASSERT_NE(ready, nullptr);
  {
    lumo::testing::ChildProcess other(lumo::testing::own_program(), {"--child=hold-alt-a", event_name});
    ASSERT_TRUE(other.started()) << other.error();
    // Waits up to 60 s for the child to hold Alt+A before the conflict is tried.
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);

    auto r = set_global_hotkeys(plugin_, state_, {"a", "b", "7"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->active_keys, (Keys{"b", "7"}));
    EXPECT_EQ(r->failed_keys, (Keys{"a"}));
    EXPECT_FALSE(plugin_.is_registered(*framework::parse_hotkey("alt+KeyA")));
    EXPECT_TRUE(plugin_.is_registered(*framework::parse_hotkey("alt+KeyB")));
  }  // the other program ends, and with it its hotkey
  CloseHandle(ready);

  // With the child gone Alt+A is free. Since the whole set is replaced, b is no longer registered.
  auto r = set_global_hotkeys(plugin_, state_, {"a"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->active_keys, (Keys{"a"}));
  EXPECT_TRUE(r->failed_keys.empty());
  EXPECT_FALSE(plugin_.is_registered(*framework::parse_hotkey("alt+KeyB")));
}

TEST_F(WindowsHotkeys, RegistrationsAreReleasedAndTakenAgain) {
  const auto alt_q = *framework::parse_hotkey("alt+KeyQ");
  ASSERT_TRUE(plugin_.register_hotkey(alt_q));
  // The plugin refuses a hotkey it already holds.
  EXPECT_FALSE(plugin_.register_hotkey(alt_q));  // an earlier registration holds it
  // While held here, nobody else gets it.
  EXPECT_FALSE(RegisterHotKey(nullptr, 7, MOD_ALT | MOD_NOREPEAT, 'Q'));
  ASSERT_TRUE(plugin_.unregister_hotkeys({alt_q}));
  EXPECT_FALSE(plugin_.is_registered(alt_q));
  // Unregistering a hotkey that is not held is an error.
  EXPECT_FALSE(plugin_.unregister_hotkeys({alt_q}));
  // While this raw registration holds Alt+Q, the plugin's registration fails; once it is released
  // the plugin's succeeds.
  ASSERT_TRUE(RegisterHotKey(nullptr, 7, MOD_ALT | MOD_NOREPEAT, 'Q'));
  EXPECT_FALSE(plugin_.register_hotkey(alt_q));
  UnregisterHotKey(nullptr, 7);
  EXPECT_TRUE(plugin_.register_hotkey(alt_q));
}

TEST_F(WindowsHotkeys, APressReachesTheHandlerFromTheMessageLoop) {
  auto r = set_global_hotkeys(plugin_, state_, {"8", "j"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->active_keys, (Keys{"8", "j"}));
  // Alt+J typed: Alt down, J down, J up, Alt up.
  INPUT keys[4] = {};
  for (auto& key : keys) key.type = INPUT_KEYBOARD;
  keys[0].ki.wVk = VK_MENU;
  keys[1].ki.wVk = 'J';
  keys[2].ki.wVk = 'J';
  keys[2].ki.dwFlags = KEYEVENTF_KEYUP;
  keys[3].ki.wVk = VK_MENU;
  keys[3].ki.dwFlags = KEYEVENTF_KEYUP;
  // SendInput returns how many events it inserted, and all four are needed for the combination.
  ASSERT_EQ(SendInput(4, keys, sizeof(INPUT)), 4u);
  // pump_until pumps messages until presses_ fills, so the WM_HOTKEY is dispatched to the plugin.
  ASSERT_TRUE(lumo::testing::pump_until([&] { return !presses_.empty(); }));
  EXPECT_EQ(presses_[0].code, "KeyJ");
  EXPECT_EQ(presses_[0].state, framework::ShortcutState::pressed);
}

TEST_F(WindowsHotkeys, APostedHotkeyMessageOfAnUnknownIdIsDropped) {
  ASSERT_TRUE(set_global_hotkeys(plugin_, state_, {"k"}));
  // Finds the plugin's message-only window by its class name.
  HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"lumo-global-shortcuts", nullptr);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(PostMessageW(window, WM_HOTKEY, 0xB000, MAKELPARAM(MOD_ALT, 'K')));
  // A message posted after it marks the point by which the first has been handled.
  ASSERT_TRUE(PostMessageW(window, WM_NULL, 0, 0));
  // Once the window's queue is empty, both posted messages have been handled, so an empty presses_
  // means the WM_HOTKEY was dropped.
  ASSERT_TRUE(lumo::testing::pump_until([&] {
    MSG msg;
    return !PeekMessageW(&msg, window, 0, 0, PM_NOREMOVE);
  }));
  EXPECT_TRUE(presses_.empty());
}

}  // namespace
}  // namespace lumo::hotkeys
#endif
