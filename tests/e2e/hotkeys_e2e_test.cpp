// Global hotkeys in the real program (test configuration) under a private X session with openbox:
// the page registers Alt+key combinations, xdotool presses them, and the main page's document
// receives keydown events only while the main window is not focused.
#include "e2e_support.hpp"
#include "page_driver.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using lumo::test::HttpReply;
using lumo::test::HttpServer;
using lumo::test::Process;
using lumo::test::X11Session;
using lumo::test::e2e::driver_page;
using lumo::test::e2e::Json;
using lumo::test::e2e::PageDriver;
using lumo::test::e2e::poll;

constexpr auto kLong = 60s;

// Another X client holding Alt+`key` on the root window, as another program would.
class ForeignGrab {
 public:
  ForeignGrab(const std::string& display, const char* key) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    code_ = XKeysymToKeycode(dpy_, XStringToKeysym(key));
    XGrabKey(dpy_, code_, Mod1Mask, DefaultRootWindow(dpy_), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy_, False);
  }
  ~ForeignGrab() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr && code_ != 0; }

 private:
  Display* dpy_ = nullptr;
  KeyCode code_ = 0;
};

struct HotkeysE2E : ::testing::Test {
  X11Session x;
  HttpServer server;
  PageDriver driver;
  std::optional<Process> app;
  std::string main_window;

  void SetUp() override {
    if (!x.ok()) GTEST_SKIP() << "no X session: " << x.error();
    driver.serve(server);
    server.route("/test.html", HttpReply::text(200, driver_page(), "text/html; charset=utf-8"));
    server.route("/page.html", HttpReply::text(200, driver_page(), "text/html; charset=utf-8"));
    app = x.spawn({LUMO_TESTCONFIG_BIN},
                  {"LUMO_TEST_PORT=" + std::to_string(server.port()), "LUMO_TEST_SPLASH_DELAY_MS=300"});
    ASSERT_TRUE(app);
    ASSERT_TRUE(poll(
        [&] {
          auto mains = x.find_windows("^Lumo lumo$");
          if (mains.empty() || !x.find_windows("^Loading$", false).empty()) return false;
          main_window = mains.front();
          return true;
        },
        kLong))
        << "main not shown";
    ASSERT_FALSE(driver.wait_hello("main", kLong).empty()) << "the main page never ran";
    // The page records the synthetic keydown events that reach its document (typing into a
    // focused window gives trusted ones).
    ASSERT_EQ(driver.run("main",
                         "window.__keys = []; document.addEventListener('keydown', (e) => { if (!e.isTrusted) "
                         "window.__keys.push([e.key, e.bubbles, e.cancelable]); }); return true;"),
              ok(true));
  }

  static Json ok(Json value) { return Json{{"ok", std::move(value)}}; }

  Json keys() { return driver.run("main", "return window.__keys;")["ok"]; }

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
                              {{"label", "tts-chat-detached"},
                               {"url", "http://127.0.0.1:" + std::to_string(server.port()) + "/page.html?name=chat"},
                               {"title", "Chat"},
                               {"width", 400},
                               {"height", 300}});
    EXPECT_EQ(opened, ok(true));
    std::string chat;
    EXPECT_TRUE(poll(
        [&] {
          auto ids = x.find_windows("^Chat$");
          if (ids.size() == 1) chat = ids.front();
          return ids.size() == 1;
        },
        kLong));
    activate(chat);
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
  press("alt+a");
  std::this_thread::sleep_for(1s);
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
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(keys(), Json::array({{"7", true, true}, {"b", true, true}}));
}

}  // namespace
