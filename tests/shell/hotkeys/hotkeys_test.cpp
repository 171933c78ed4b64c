/*
 * Tests the hotkey module without a real shortcut service. set_global_hotkeys is driven against
 * FakeShortcuts, which records each register and unregister call as text. shortcut_code_to_key is
 * checked on parsed hotkeys. on_global_shortcut is checked by reading the scripts it evals in a
 * FakeApp's "main" window. One GlobalHotkeyState is passed to each set_global_hotkeys call and
 * carries the registered set into the next call, so the order of calls inside a test matters.
 */
#include "shell/hotkeys/hotkeys.hpp"

#include "shell/fakes.hpp"

#include <gtest/gtest.h>

#include <set>

namespace lumo::hotkeys {
namespace {

using framework::ShortcutState;
using shell::testing::FakeApp;
using shell::testing::FakeWindow;

// A service that records its calls; `taken` combinations belong to another program.
class FakeShortcuts : public framework::GlobalShortcuts {
 public:
  // The call is recorded before the check, so refused registrations also appear in `calls`. A
  // registration is refused if its code is in `taken` or its id is already held.
  Status register_hotkey(const Hotkey& h) override {
    calls.push_back("register " + h.code);
    if (taken.contains(h.code) || held.contains(h.id)) return fail("taken");
    held.insert(h.id);
    return {};
  }
  // All codes go into one call string. Ids are released even when unregister_fails is set, so a
  // failed unregister still frees them here.
  Status unregister_hotkeys(const std::vector<Hotkey>& hs) override {
    std::string call = "unregister";
    for (const auto& h : hs) {
      call += " " + h.code;
      held.erase(h.id);
    }
    calls.push_back(call);
    return unregister_fails ? fail("unregister failed") : Status{};
  }
  bool is_registered(const Hotkey& h) const override { return held.contains(h.id); }

  std::vector<std::string> calls;
  std::set<std::string> taken;
  std::set<std::uint32_t> held;
  bool unregister_fails = false;
};

using Keys = std::vector<std::string>;

TEST(SetGlobalHotkeys, NormalisesTheRequestAndRegistersAltWithEachKey) {
  FakeShortcuts service;
  GlobalHotkeyState state;
  // The expected result traces the normalising. " A " is trimmed and lowercased to "a", and the
  // second "a" and "Z" are duplicates. "F1", "" and "ab" are not single characters, "!" and "é"
  // are neither ASCII letters nor digits, and the non-breaking and em spaces around "z" are
  // trimmed.
  auto r = set_global_hotkeys(service, state, {" A ", "a", "7", "F1", "", "ab", "!", "\u00e9", "\u00a0z\u2003", "Z"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->active_keys, (Keys{"a", "7", "z"}));
  EXPECT_TRUE(r->failed_keys.empty());
  // Letters register as KeyX and digits as DigitN, in request order, one call each.
  EXPECT_EQ(service.calls, (Keys{"register KeyA", "register Digit7", "register KeyZ"}));
  EXPECT_EQ(json::write_compact(to_json(*r)), R"({"activeKeys":["a","7","z"],"failedKeys":[]})");
}

TEST(SetGlobalHotkeys, ReplacesThePreviousSetAsAWhole) {
  FakeShortcuts service;
  GlobalHotkeyState state;
  ASSERT_TRUE(set_global_hotkeys(service, state, {"a", "b"}));
  service.calls.clear();

  auto again = set_global_hotkeys(service, state, {"B"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->active_keys, (Keys{"b"}));
  EXPECT_TRUE(again->failed_keys.empty());
  // The old set is unregistered in one call before registering again, even though b was already
  // held.
  EXPECT_EQ(service.calls, (Keys{"unregister KeyA KeyB", "register KeyB"}));

  // An empty request unregisters what is held; a failing unregister is ignored and forgotten.
  service.calls.clear();
  service.unregister_fails = true;
  // The unregister fails, yet the request still succeeds with empty lists.
  auto none = set_global_hotkeys(service, state, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->active_keys.empty());
  EXPECT_TRUE(none->failed_keys.empty());
  EXPECT_EQ(service.calls, (Keys{"unregister KeyB"}));
  service.calls.clear();
  ASSERT_TRUE(set_global_hotkeys(service, state, {}));
  // The second empty request makes no call, because the state dropped b despite the failed
  // unregister.
  EXPECT_TRUE(service.calls.empty()) << "nothing left to unregister";
}

TEST(SetGlobalHotkeys, ATakenCombinationFailsAloneInRequestOrder) {
  FakeShortcuts service;
  service.taken = {"Digit1"};
  GlobalHotkeyState state;
  auto r = set_global_hotkeys(service, state, {"q", "1", "w"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->active_keys, (Keys{"q", "w"}));
  // A taken key lands in failed_keys rather than failing the request, and both lists keep request
  // order.
  EXPECT_EQ(r->failed_keys, (Keys{"1"}));
  // Only the registered ones are remembered and unregistered next time.
  service.calls.clear();
  ASSERT_TRUE(set_global_hotkeys(service, state, {}));
  EXPECT_EQ(service.calls, (Keys{"unregister KeyQ KeyW"}));
}

TEST(SetGlobalHotkeys, CommandWithoutTheServiceSaysSo) {
  FakeApp app;
  GlobalHotkeyState state;
  // This FakeApp manages no shortcut service, so the command errors instead of registering.
  auto r = set_global_hotkeys_command(app, state, {"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "global shortcuts are not available");
}

TEST(ShortcutCodeToKey, LettersAndMainRowDigitsOnly) {
  // Any modifiers map, as "shift+control+KeyQ" gives "q". Numpad digits and function keys, with or
  // without modifiers, give no key.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"alt+KeyA", "a"}, {"alt+KeyZ", "z"},  {"shift+control+KeyQ", "q"}, {"alt+Digit0", "0"},
      {"alt+Digit9", "9"}, {"alt+Numpad7", std::nullopt}, {"alt+F1", std::nullopt}, {"F12", std::nullopt},
  };
  for (const auto& [text, key] : cases) {
    auto h = framework::parse_hotkey(text);
    ASSERT_TRUE(h) << text;
    EXPECT_EQ(shortcut_code_to_key(*h), key) << text;
  }
}

class OnGlobalShortcut : public ::testing::Test {
 protected:
  // Every test in this fixture starts with a window labelled "main".
  OnGlobalShortcut() { app.add_window(main); }
  void press(const char* text, ShortcutState state = ShortcutState::pressed) {
    // The parse result is dereferenced unchecked, so each text passed here must parse.
    on_global_shortcut(app, *framework::parse_hotkey(text), state);
  }
  FakeApp app;
  std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>("main");
};

TEST_F(OnGlobalShortcut, PressWhileMainIsNotFocusedDispatchesOneKeydown) {
  press("alt+Digit7");
  // The release adds nothing, so exactly one keydown script comes from the pair.
  press("alt+Digit7", ShortcutState::released);
  EXPECT_EQ(main->scripts(),
            (Keys{"document.dispatchEvent(new KeyboardEvent('keydown', { key: \"7\", bubbles: true, cancelable: true }));"}));
}

TEST_F(OnGlobalShortcut, IgnoredWhenFocusedOrNotALetterOrDigit) {
  press("alt+Numpad7");
  press("alt+F1");
  main->focus = true;
  press("alt+KeyA");
  EXPECT_TRUE(main->scripts().empty());
  // A failing focus question does not stop the event.
  main->focus = fail("no focus answer");
  press("alt+KeyA");
  ASSERT_EQ(main->scripts().size(), 1u);
  EXPECT_NE(main->scripts()[0].find("key: \"a\""), std::string::npos);
}

TEST(OnGlobalShortcutWithoutMain, DropsTheEvent) {
  FakeApp app;
  // Only the window labelled "main" receives the event, even when another window is the only one
  // open.
  auto other = std::make_shared<FakeWindow>("tts-chat-detached");
  app.add_window(other);
  on_global_shortcut(app, *framework::parse_hotkey("alt+KeyA"), ShortcutState::pressed);
  EXPECT_TRUE(other->scripts().empty());
}

}  // namespace
}  // namespace lumo::hotkeys
