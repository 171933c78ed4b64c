/*
 * Tests the shell's startup path against a fake app whose fake windows record each operation by
 * name, so expectations compare those lists in call order. create_main_window builds the first
 * window config labelled exactly "main". app_setup builds that window hidden, then builds a
 * "splashscreen" window with injected scripts. splash_switch later queues work that run_pending
 * drains on the test thread: it shows and focuses main and closes the splash. focus_main_window,
 * the big-stack context builder and the splash window settings and script text are each checked on
 * their own.
 */
#include "shell/startup.hpp"

#include "shell/fakes.hpp"
#include "shell/splash.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

namespace lumo::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::FakeWindow;

// Every entry starts hidden, so a test can see whether startup code turns visibility on; the title
// lets a test tell entries with the same label apart.
framework::WindowConfig entry(std::string label, std::string title = "") {
  framework::WindowConfig w;
  w.label = std::move(label);
  w.title = std::move(title);
  w.visible = false;
  return w;
}

framework::Context context_with(std::vector<framework::WindowConfig> windows) {
  framework::Context ctx;
  ctx.windows = std::move(windows);
  return ctx;
}

TEST(CreateMainWindow, BuildsTheFirstExactMainEntryOnce) {
  // Labels match case-sensitively and the first exact match wins: "Main" is passed over, and the
  // entry titled "first" is built rather than "second".
  FakeApp app(context_with({entry("Main", "wrong case"), entry("main", "first"), entry("main", "second")}));
  ASSERT_TRUE(create_main_window(app));
  ASSERT_EQ(app.built.size(), 1u);
  EXPECT_EQ(app.built[0].title, "first");
  EXPECT_FALSE(app.built[0].visible);
  // The second call finds the existing "main" window and succeeds without building again.
  ASSERT_TRUE(create_main_window(app));  // exists already: nothing more
  EXPECT_EQ(app.built.size(), 1u);
}

TEST(CreateMainWindow, Failures) {
  FakeApp none(context_with({entry("Main"), entry("splashscreen")}));
  // A context holding only other labels fails before anything is built.
  EXPECT_EQ(create_main_window(none).error(), "missing main config");
  EXPECT_TRUE(none.built.empty());

  FakeApp broken(context_with({entry("main")}));
  // The fake's build error text comes back unchanged as the call's error.
  broken.build_failure = "no display";
  EXPECT_EQ(create_main_window(broken).error(), "no display");
}

TEST(AppSetup, OpensMainHiddenThenTheSplashAndHandsOver) {
  FakeApp app(context_with({entry("main")}));
  // The 10 ms splash delay keeps the hand-over thread short so run_pending below does not wait
  // long.
  ProgramConfig config{.build_context = {},
                       .splash_video_url = "https://example.test/splash.webm",
                       .extra_splash_script = "probe()",
                       .splash_delay = 10ms};
  ASSERT_TRUE(app_setup(app, config));
  ASSERT_EQ(app.built.size(), 2u);
  EXPECT_EQ(app.built[0].label, "main");
  EXPECT_EQ(app.built[1].label, "splashscreen");
  auto splash = app.fake_window("splashscreen");
  // The video script goes in first and the extra script second; the later ops list shows them as
  // two "eval" calls on the splash.
  ASSERT_EQ(splash->scripts().size(), 2u);
  EXPECT_EQ(splash->scripts()[0], splash_script("https://example.test/splash.webm"));
  EXPECT_EQ(splash->scripts()[1], "probe()");
  // The streamed text is printed only when the expectation fails.
  EXPECT_TRUE(app.fake_window("main")->ops().empty()) << "main is shown only by the hand-over";

  // The hand-over thread asks the main thread to show and focus main and to close the splash.
  ASSERT_TRUE(app.run_pending(2, 30s));
  // Main is shown before it is focused, and the splash is closed only after its two script
  // evaluations.
  EXPECT_EQ(app.fake_window("main")->ops(), (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_EQ(splash->ops(), (std::vector<std::string>{"eval", "eval", "close"}));
}

TEST(AppSetup, FailuresEndTheHook) {
  FakeApp no_main(context_with({}));
  // With no window configs at all the hook fails, and no window exists afterwards.
  EXPECT_EQ(app_setup(no_main, {}).error(), "missing main config");
  EXPECT_TRUE(no_main.windows().empty());

  // "splashscreen" taken: the splash build error is the hook's error.
  FakeApp taken(context_with({entry("main")}));
  // A window already holding the splash's label makes the splash build fail, and that error text
  // is returned by app_setup.
  taken.add_window(std::make_shared<FakeWindow>("splashscreen"));
  EXPECT_EQ(app_setup(taken, {}).error(), "a window with label `splashscreen` already exists");
}

TEST(SplashSwitch, HandlesEachWindowIndependentlyAndDropsErrors) {
  {
    FakeApp app;  // no main: the splash still closes
    auto splash = std::make_shared<FakeWindow>("splashscreen");
    app.add_window(splash);
    splash_switch(app, 0ms);
    // Two queued tasks still arrive with main missing, and the splash is closed anyway.
    ASSERT_TRUE(app.run_pending(2, 30s));
    EXPECT_EQ(splash->ops(), (std::vector<std::string>{"close"}));
  }
  {
    FakeApp app;  // no splash, and main's operations fail: both still attempted
    auto main = std::make_shared<FakeWindow>("main");
    // Every operation on main fails, yet set_focus still follows show, so a failed step does not
    // skip the next one.
    main->fail_all("window closed");
    app.add_window(main);
    splash_switch(app, 0ms);
    ASSERT_TRUE(app.run_pending(2, 30s));
    EXPECT_EQ(main->ops(), (std::vector<std::string>{"show", "set_focus"}));
  }
}

TEST(FocusMainWindow, ShowsUnminimizesAndFocusesMain) {
  FakeApp app;
  auto main = std::make_shared<FakeWindow>("main");
  // The errors are ignored, and all three steps still run in order: show, unminimize, set_focus.
  main->fail_all("not now");  // every result is dropped
  auto other = std::make_shared<FakeWindow>("tts-chat-detached");
  app.add_window(other);
  app.add_window(main);
  // Other windows, the arguments and the working directory do not change which window is acted on.
  focus_main_window(app, {"--flag", "x"}, "/somewhere");
  EXPECT_EQ(main->ops(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(other->ops().empty());

  FakeApp empty;
  // Finishing without a crash is the whole check.
  focus_main_window(empty, {}, "");  // no main: nothing happens
}

TEST(ContextThread, RunsOnAnEightMebibyteStackAndPassesErrorsOn) {
  std::size_t stack = 0;
  // The callback measures its own thread's stack with pthread_getattr_np, a GNU extension, so this
  // test needs glibc.
  auto built = build_context_on_big_stack([&]() -> Result<framework::Context> {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    // Deep enough to need far more than a small default stack.
    volatile char big[4 * 1024 * 1024];
    // Writing the first and last byte touches both ends of the 4 MiB array; volatile stops those
    // writes from being optimized away.
    big[0] = 1;
    big[sizeof big - 1] = big[0];
    framework::Context ctx;
    ctx.version = "11.0.0";
    return ctx;
  });
  ASSERT_TRUE(built);
  EXPECT_EQ(built->version, "11.0.0");
  // 8u * 1024 * 1024 = 8388608 bytes; greater-or-equal allows the thread library to round the size
  // up.
  EXPECT_GE(stack, 8u * 1024 * 1024);

  // An error returned inside the thread reaches the caller with its text unchanged.
  auto failed = build_context_on_big_stack([]() -> Result<framework::Context> { return fail("bad config"); });
  EXPECT_EQ(failed.error(), "bad config");
}

TEST(Splash, WindowSettings) {
  auto w = splash_window_config();
  EXPECT_EQ(w.label, "splashscreen");
  // The page starts blank, and its content comes from the injected script.
  EXPECT_EQ(w.url.kind, framework::WindowUrl::Kind::CustomProtocol);
  EXPECT_EQ(w.url.value, "about:blank");
  EXPECT_EQ(w.title, "Loading");
  EXPECT_EQ(w.width, 420);
  EXPECT_EQ(w.height, 260);
  EXPECT_TRUE(w.skip_taskbar && w.transparent && w.always_on_top && w.center && w.visible && w.focused);
  EXPECT_FALSE(w.shadow || w.resizable || w.decorations);
}

TEST(Splash, ScriptCarriesTheVideoAddressAndTheLoadingCard) {
  auto s = splash_script("https://lumolumo.vn/splash.webm");
  // The script is an immediately invoked arrow function whose first statement binds the video
  // address as a quoted string constant.
  EXPECT_TRUE(s.starts_with("(() => {\n  const WEBM_URL = \"https://lumolumo.vn/splash.webm\";"));
  // Each fragment stands for one part of the loading card: the video element's attributes, the
  // fallback text, the moving bar animation and the explicit video.load() call.
  for (const char* piece : {"id=\"splashVideo\"", "autoplay muted playsinline loop", "id=\"splashFallback\"",
                            ">Lumo lumo<", ">Loading application...<", "splashMove 1.2s linear infinite",
                            "@keyframes splashMove", "translateX(-100%)", "translateX(100%)",
                            "Segoe UI, Arial, sans-serif", "video.load()"}) {
    EXPECT_NE(s.find(piece), std::string::npos) << piece;
  }
  // An empty address still gives the same prefix, with an empty string literal.
  EXPECT_TRUE(splash_script("").starts_with("(() => {\n  const WEBM_URL = \"\";"));
}

}  // namespace
}  // namespace lumo::shell
