// Global hotkeys in the real program (test configuration) under a private X session with openbox:
// the page registers Alt+key combinations, xdotool presses them, and the main page's document
// receives keydown events only while the main window is not focused.
#include "driven_program.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <string>

namespace {

using namespace std::chrono_literals;
using lumo::test::e2e::Json;
using lumo::test::e2e::poll;

// Another X client holding Alt+`key` on the root window, as another program would.
class ForeignGrab {
 public:
  ForeignGrab(const std::string& display, const char* key) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    code_ = XKeysymToKeycode(dpy_, XStringToKeysym(key));
    // A refused grab is an X error, which Xlib's default handler turns into the end of the test.
    errors_ = 0;
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return ++errors_, 0; });
    XGrabKey(dpy_, code_, Mod1Mask, DefaultRootWindow(dpy_), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy_, False);
    XSetErrorHandler(previous);
    grabbed_ = errors_ == 0;
  }
  ~ForeignGrab() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr && code_ != 0 && grabbed_; }

 private:
  static inline int errors_ = 0;
  Display* dpy_ = nullptr;
  KeyCode code_ = 0;
  bool grabbed_ = false;
};

struct HotkeysE2E : lumo::test::e2e::DrivenProgram {
  void SetUp() override {
    DrivenProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The page records the synthetic keydown events that reach its document, and apart from them
    // the keys typed into it while it is focused (trusted events).
    ASSERT_EQ(driver.run("main",
                         "window.__keys = []; window.__typed = []; document.addEventListener('keydown', (e) => { "
                         "if (e.isTrusted) window.__typed.push(e.key); else window.__keys.push([e.key, e.bubbles, "
                         "e.cancelable]); }); return true;"),
              ok(true));
  }

  Json keys() { return driver.run("main", "return window.__keys;")["ok"]; }
  Json typed() { return driver.run("main", "return window.__typed;")["ok"]; }

  void press(const std::string& combination) {
    ASSERT_TRUE(lumo::test::run_capture({"xdotool", "key", combination}, x.environment()));
  }

  // Waits until the main page's recorded keys are `want`.
  bool keys_become(const Json& want) {
    return poll([&] { return keys() == want; }, 20s);
  }

  void activate(const std::string& window) {
    lumo::test::run_capture({"xdotool", "windowactivate", "--sync", window}, x.environment());
  }

  // Opens a detached window and gives it the focus; its X window id.
  std::string open_other_window() {
    Json opened = driver.call("main", "open_detached_window",
                              {{"label", "tts-chat-detached"}, {"url", page("chat")}, {"title", "Chat"},
                               {"width", 400}, {"height", 300}});
    EXPECT_EQ(opened, ok(true));
    std::string chat = wait_window("Chat");
    if (!chat.empty()) activate(chat);
    return chat;
  }
};

TEST_F(HotkeysE2E, PressesReachTheMainPageOnlyWhileItIsNotFocused) {
  ForeignGrab other(x.display(), "q");
  ASSERT_TRUE(other.ok());

  Json set = driver.call("main", "set_global_hotkeys", {{"keys", {" A ", "a", "7", "F1", "", "ab", "!", "q"}}});
  EXPECT_EQ(set, ok(Json{{"activeKeys", {"a", "7"}}, {"failedKeys", {"q"}}}));

  const std::string chat = open_other_window();
  ASSERT_FALSE(chat.empty());
  press("alt+7");
  ASSERT_TRUE(keys_become(Json::array({{"7", true, true}}))) << keys().dump();

  // With main focused the press is not turned into an event; a later press while it is not
  // focused shows the order of events.
  activate(main_window);
  ASSERT_TRUE(poll([&] { return driver.run("main", "return document.hasFocus();") == ok(true); }, 20s))
      << "main never got the focus";
  // X events reach the program in order: once a key typed after the press has reached the page, the
  // press has been handled.
  press("alt+a");
  press("x");
  ASSERT_TRUE(poll([&] { Json t = typed(); return std::find(t.begin(), t.end(), Json("x")) != t.end(); }, 20s))
      << typed().dump();
  EXPECT_EQ(keys(), Json::array({{"7", true, true}}));

  // Replacing the set: Alt+A is given up, Alt+B taken.
  EXPECT_EQ(driver.call("main", "set_global_hotkeys", {{"keys", {"B"}}}),
            ok(Json{{"activeKeys", {"b"}}, {"failedKeys", Json::array()}}));
  activate(chat);
  press("alt+a");
  press("alt+b");
  ASSERT_TRUE(keys_become(Json::array({{"7", true, true}, {"b", true, true}}))) << keys().dump();

  EXPECT_EQ(driver.call("main", "set_global_hotkeys", {{"keys", Json::array()}}),
            ok(Json{{"activeKeys", Json::array()}, {"failedKeys", Json::array()}}));
  press("alt+b");
  // A hotkey taken after that press shows that the press itself gave nothing.
  EXPECT_EQ(driver.call("main", "set_global_hotkeys", {{"keys", {"c"}}}),
            ok(Json{{"activeKeys", {"c"}}, {"failedKeys", Json::array()}}));
  press("alt+c");
  ASSERT_TRUE(keys_become(Json::array({{"7", true, true}, {"b", true, true}, {"c", true, true}}))) << keys().dump();
}

}  // namespace
