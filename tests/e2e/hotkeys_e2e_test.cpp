// Global hotkeys in the real program (test configuration) under a private X session with openbox:
// the page registers Alt+key combinations, xdotool presses them, and the main page's document
// receives keydown events only while the main window is not focused.
#include "driven_program.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include <poll.h>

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

// Another X client that keeps giving the input focus to windows of its own and destroying them.
// Each vanished focus window makes the window manager move the focus back to a window it manages;
// a round starts only once the window manager has dealt with the one before, so that it never
// falls behind (a backlog of such events takes openbox minutes to clear on a busy machine, and
// meanwhile it maps no new window).
class FocusChurn {
 public:
  explicit FocusChurn(const std::string& display) : display_(display) {
    thread_ = std::thread([this] { run(); });
  }
  ~FocusChurn() { stop(); }
  int rounds() const { return rounds_; }
  // Ends the churn once its round is over; false when the window manager left a round unanswered.
  bool stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return !stalled_;
  }

 private:
  void run() {
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return;
    // Focusing a window that is already gone is an X error; the churn goes on.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const ::Window root = DefaultRootWindow(d);
    const Atom request = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
    const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    // A window never mapped, whose frame extents the window manager is asked for after each round:
    // it handles its events in order, so its answer comes after it has handled the round.
    const ::Window probe = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, probe, PropertyChangeMask);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    while (!stop_) {
      ::Window outer = XCreateWindow(d, root, 0, 0, 50, 50, 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect, &attrs);
      ::Window inner = XCreateSimpleWindow(d, outer, 0, 0, 10, 10, 0, 0, 0);
      XMapWindow(d, inner);
      XMapWindow(d, outer);
      XSync(d, False);
      XSetInputFocus(d, inner, RevertToPointerRoot, CurrentTime);
      XSync(d, False);
      XDestroyWindow(d, outer);
      XEvent ask{};
      ask.xclient.type = ClientMessage;
      ask.xclient.window = probe;
      ask.xclient.message_type = request;
      ask.xclient.format = 32;
      XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ask);
      XSync(d, False);
      if (!wait_for_property(d, probe, extents)) {
        stalled_ = true;
        break;
      }
      ++rounds_;
    }
    XCloseDisplay(d);
  }

  // Waits for a change of `property` on `window` (generously: the machine may be busy).
  static bool wait_for_property(Display* d, ::Window window, Atom property) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  std::string display_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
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
    return poll([&] { return keys() == want; }, kLong);
  }

  // Opens a detached window and gives it the focus; its X window id once it holds the focus, or "".
  std::string open_other_window() {
    Json opened = driver.call("main", "open_detached_window",
                              {{"label", "tts-chat-detached"}, {"url", page("chat")}, {"title", "Chat"},
                               {"width", 400}, {"height", 300}});
    EXPECT_EQ(opened, ok(true));
    std::string chat = wait_window("Chat");
    EXPECT_FALSE(chat.empty()) << "the detached window was not shown";
    if (chat.empty()) return "";
    const bool focused = focus(chat);
    EXPECT_TRUE(focused) << "the detached window did not get the focus";
    return focused ? chat : "";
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
  ASSERT_TRUE(focus(main_window)) << "main never got the focus";
  ASSERT_TRUE(poll([&] { return driver.run("main", "return document.hasFocus();") == ok(true); }, kLong))
      << "the main page never got the focus";
  // X events reach the program in order: once a key typed after the press has reached the page, the
  // press has been handled.
  press("alt+a");
  press("x");
  ASSERT_TRUE(poll([&] { Json t = typed(); return std::find(t.begin(), t.end(), Json("x")) != t.end(); }, kLong))
      << typed().dump();
  EXPECT_EQ(keys(), Json::array({{"7", true, true}}));

  // Replacing the set: Alt+A is given up, Alt+B taken.
  EXPECT_EQ(driver.call("main", "set_global_hotkeys", {{"keys", {"B"}}}),
            ok(Json{{"activeKeys", {"b"}}, {"failedKeys", Json::array()}}));
  ASSERT_TRUE(focus(chat));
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

// Presses while another program's focused windows come and go: the focus check meets windows that
// vanish under it, and the program carries on. Where the focus falls back to main in between, a
// press gives no event, so only the last press, made from another window of the program, is sure.
TEST_F(HotkeysE2E, FocusOnVanishingWindowsOfOtherProgramsIsSurvived) {
  ASSERT_EQ(driver.call("main", "set_global_hotkeys", {{"keys", {"7"}}}),
            ok(Json{{"activeKeys", {"7"}}, {"failedKeys", Json::array()}}));
  auto ended = [&] { return app->wait(0ms).has_value(); };
  {
    FocusChurn churn(x.display());
    ASSERT_TRUE(poll([&] { return churn.rounds() > 0; }, kLong)) << "the churn never ran";
    for (int i = 0; i < 200 && !ended(); ++i) press("alt+7");
    const int rounds = churn.rounds();
    RecordProperty("churn_rounds", rounds);
    ASSERT_TRUE(churn.stop()) << "the window manager stopped answering after " << rounds << " rounds";
  }
  ASSERT_EQ(driver.run("main", "return await invoke('get_app_version');", kLong, ended), ok("11.0.0"))
      << "the program ended";
  ASSERT_FALSE(open_other_window().empty());
  const auto before = keys().size();
  press("alt+7");
  EXPECT_TRUE(poll([&] { return ended() || keys().size() > before; }, kLong));
  EXPECT_FALSE(ended()) << "the program ended";
  EXPECT_GT(keys().size(), before) << "the last press gave no event";
}

}  // namespace
