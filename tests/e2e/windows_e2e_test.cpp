// The window commands and detached windows in the real program (test configuration) under a
// private X session with openbox; the pages are driven from the test through the local server.
#include "driven_program.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using lumo::test::HttpServer;
using lumo::test::e2e::driver_page;
using lumo::test::e2e::Geometry;
using lumo::test::e2e::Json;
using lumo::test::e2e::poll;
using lumo::test::e2e::window_geometry;

constexpr auto kLong = 60s;  // generous: the machine may be busy

struct WindowsE2E : lumo::test::e2e::DrivenProgram {
  Json open(const std::string& label, const std::string& url, const std::string& title, Json extra = Json::object()) {
    Json args = {{"label", label}, {"url", url}, {"title", title}, {"width", 500}, {"height", 400}};
    args.update(extra);
    return driver.call("main", "open_detached_window", args);
  }

  bool wait_gone(const std::string& title) {
    return poll([&] { return x.find_windows("^" + title + "$", false).empty(); }, kLong);
  }

  Geometry wait_geometry(const std::string& window, const std::function<bool(const Geometry&)>& cond) {
    Geometry g;
    poll(
        [&] {
          auto now = window_geometry(x, window);
          if (now) g = *now;
          return now && cond(*now);
        },
        kLong);
    return g;
  }

  // Whether the answer to `command` from main becomes `want` (the program learns of what the window
  // manager did a little after the X server shows it).
  bool answer_becomes(const std::string& command, const Json& want) {
    return poll([&] { return driver.call("main", command) == want; }, kLong);
  }

  // The program's web processes (WebKit starts them as its children).
  std::set<int> web_processes() const { return lumo::test::e2e::web_processes_of(app->pid()); }
  // Waits until the program's web processes are exactly `want`; the last ones seen.
  std::set<int> wait_web_processes(const std::function<bool(const std::set<int>&)>& want) {
    return lumo::test::e2e::wait_web_processes_of(app->pid(), want, kLong);
  }
  static std::string text(const std::set<int>& pids) { return lumo::test::e2e::pid_text(pids); }
  // A driven page of the program's other site (localhost instead of 127.0.0.1).
  std::string other_site_page(const std::string& name) const {
    return "http://localhost:" + std::to_string(server.port()) + "/page.html?name=" + name;
  }

  void close_and_wait(const std::string& label, const std::string& title) {
    EXPECT_EQ(driver.call("main", "close_detached_window", {{"label", label}}), ok(true));
    EXPECT_TRUE(wait_gone(title)) << title << " still open";
  }
};

// Toggled twice, main (490x880, not resizable) is maximized and then back where and how large it
// was; minimized, it is iconified; its win_close, as the last window, ends the process with 0 once
// the page has its answer.
TEST_F(WindowsE2E, MainMaximizesRestoresMinimizesAndClosesLast) {
  const Geometry before = wait_geometry(main_window, [](const Geometry& g) { return g.width == 490; });
  EXPECT_EQ(before.width, 490);
  EXPECT_EQ(before.height, 880);

  EXPECT_EQ(driver.call("main", "win_toggle_maximize"), ok(true));
  Geometry big = wait_geometry(main_window, [](const Geometry& g) { return g.width > 490 && g.height > 880; });
  EXPECT_GT(big.width, 490) << big;
  EXPECT_EQ(driver.call("main", "plugin:window|is_maximized"), ok(true));

  EXPECT_EQ(driver.call("main", "win_toggle_maximize"), ok(false));
  Geometry after = wait_geometry(main_window, [&](const Geometry& g) { return g == before; });
  EXPECT_EQ(after, before) << x.window_property(main_window, "WM_NORMAL_HINTS");
  EXPECT_TRUE(answer_becomes("plugin:window|inner_size", ok({{"width", 490}, {"height", 880}})))
      << driver.call("main", "plugin:window|inner_size");
  EXPECT_EQ(driver.call("main", "plugin:window|is_maximized"), ok(false));
  EXPECT_EQ(driver.call("main", "plugin:window|is_resizable"), ok(false));

  EXPECT_EQ(driver.call("main", "win_minimize"), ok(nullptr));
  EXPECT_TRUE(poll([&] { return lumo::test::e2e::is_hidden_state(x, main_window); }, kLong)) << "not iconified";
  EXPECT_TRUE(answer_becomes("plugin:window|is_minimized", ok(true)));

  EXPECT_EQ(driver.call("main", "win_close"), ok(nullptr));
  EXPECT_EQ(app->wait(kLong), std::optional<int>(0));
}

// Sizes below their limits fall back to 640x480; the smallest allowed size is kept; the minimum
// size is the given one, or 360x280 when absent or null, also when larger than the size; the
// title is trimmed, "Detached" when blank.
TEST_F(WindowsE2E, DetachedWindowSizesMinimumsAndTitles) {
  struct Case {
    const char* what;
    Json args;
    std::string title;
    int width, height;
    std::string minimum;
    bool at_least;  // the minimum wins over a smaller size
  };
  const Case cases[] = {
      {"below the limits", {{"width", 100}, {"height", 100}, {"title", "  Sized one \t"}}, "Sized one", 640, 480,
       "360 by 280", false},
      {"just below, null minimum",
       {{"width", 259.5}, {"height", 219.9}, {"title", "   "}, {"minWidth", nullptr}, {"minHeight", nullptr}},
       "Detached", 640, 480, "360 by 280", false},
      {"smallest allowed",
       {{"width", 260}, {"height", 220}, {"title", "Smallest"}, {"minWidth", 200}, {"minHeight", 150}}, "Smallest",
       260, 220, "200 by 150", false},
      {"minimum above the size",
       {{"width", 640}, {"height", 480}, {"title", "Big minimum"}, {"minWidth", 700}, {"minHeight", 520}},
       "Big minimum", 700, 520, "700 by 520", true},
  };
  const std::string label = "gift-manager-detached";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json args = c.args;
    args["label"] = label;
    args["url"] = page("sized");
    ASSERT_EQ(driver.call("main", "open_detached_window", args), ok(true));
    std::string window = wait_window(c.title);
    ASSERT_FALSE(window.empty()) << "no window titled " << c.title;
    Geometry g = wait_geometry(window, [&](const Geometry& g) {
      return c.at_least ? g.width >= c.width && g.height >= c.height : g.width == c.width && g.height == c.height;
    });
    if (c.at_least) {
      EXPECT_GE(g.width, c.width) << g;
      EXPECT_GE(g.height, c.height) << g;
    } else {
      EXPECT_EQ(g.width, c.width) << g;
      EXPECT_EQ(g.height, c.height) << g;
      EXPECT_EQ(driver.call("main", "plugin:window|inner_size", {{"label", label}}),
                ok({{"width", c.width}, {"height", c.height}}));
    }
    EXPECT_EQ(lumo::test::e2e::minimum_size_hint(x, window), c.minimum);
    EXPECT_EQ(driver.call("main", "plugin:window|title", {{"label", label}}), ok(c.title));
    EXPECT_EQ(driver.call("main", "plugin:window|is_resizable", {{"label", label}}), ok(true));
    close_and_wait(label, c.title);
  }
}

// Sizes beyond what the window system can hold open a window at the largest size it can, not one
// whose size wrapped around (a blank page: a page that wide is slow to draw on a busy machine).
TEST_F(WindowsE2E, DetachedWindowOfUnrepresentableSizeIsClamped) {
  const std::string label = "gift-setting-detached";
  ASSERT_EQ(open(label, "about:blank", "Huge",
                 {{"width", 1e308}, {"height", 1e308}, {"minWidth", 1e308}, {"minHeight", -1e308}}),
            ok(true));
  const std::string window = wait_window("Huge");
  ASSERT_FALSE(window.empty());
  Json size = driver.call("main", "plugin:window|inner_size", {{"label", label}});
  ASSERT_TRUE(size.contains("ok")) << size;
  const int width = size["ok"]["width"], height = size["ok"]["height"];
  EXPECT_GE(width, 1280) << size;  // at least the screen: the size did not wrap to a small one
  EXPECT_LE(width, 32767) << size;
  EXPECT_GE(height, 1024) << size;
  EXPECT_LE(height, 32767) << size;
  auto g = window_geometry(x, window);
  ASSERT_TRUE(g);
  EXPECT_LE(g->width, 32767) << *g;
  EXPECT_GT(g->x, -32768) << *g;
  EXPECT_EQ(driver.call("main", "get_app_version"), ok("11.0.0"));
  close_and_wait(label, "Huge");
}

// Refused input opens nothing; an unparsable address still closes the window that held the label.
TEST_F(WindowsE2E, DetachedWindowInputErrors) {
  const std::string good = page("never");
  struct Case {
    const char* what;
    Json args;
    std::string error;  // the whole text, or its beginning when it ends with "..."
  };
  const Case cases[] = {
      {"blank label", {{"label", " \t "}, {"url", good}}, "label is required"},
      {"label before url", {{"label", ""}, {"url", ""}}, "label is required"},
      {"blank url", {{"label", "tts-chat-detached"}, {"url", "  "}}, "url is required"},
      {"no scheme", {{"label", "tts-chat-detached"}, {"url", "127.0.0.1:" + std::to_string(server.port()) + "/page.html"}},
       "invalid window url: relative URL without a base"},
      {"relative path", {{"label", "tts-chat-detached"}, {"url", "page.html?name=never"}},
       "invalid window url: relative URL without a base"},
      {"width as text", {{"label", "tts-chat-detached"}, {"url", good}, {"width", "wide"}},
       "invalid args `width` for command `open_detached_window`: ..."},
      {"title missing", {{"label", "tts-chat-detached"}, {"url", good}, {"title", nullptr}},
       "invalid args `title` for command `open_detached_window`: command open_detached_window missing required key "
       "title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json args = {{"title", "Refused"}, {"width", 300}, {"height", 300}};
    for (auto& [k, v] : c.args.items())
      if (v.is_null()) args.erase(k);
      else args[k] = v;
    Json r = driver.call("main", "open_detached_window", args);
    ASSERT_TRUE(r.contains("err")) << r;
    std::string text = r["err"];
    if (c.error.ends_with("..."))
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
    else
      EXPECT_EQ(text, c.error);
  }
  EXPECT_FALSE(driver.said_hello("never"));
  EXPECT_TRUE(x.find_windows("^Refused$", false).empty());

  EXPECT_EQ(driver.call("main", "close_detached_window", {{"label", "sound-shop-detached"}}), ok(false));
  EXPECT_EQ(driver.call("main", "close_detached_window", {{"label", "  "}}), err("label is required"));

  ASSERT_EQ(open("sound-shop-detached", page("old"), "Old one"), ok(true));
  ASSERT_FALSE(wait_window("Old one").empty());
  EXPECT_EQ(open("sound-shop-detached", "no scheme here", "New one"),
            err("invalid window url: relative URL without a base"));
  EXPECT_TRUE(wait_gone("Old one")) << "the old window should close all the same";
  EXPECT_TRUE(x.find_windows("^New one$", false).empty());
  EXPECT_TRUE(poll([&] { return driver.call("main", "close_detached_window", {{"label", "sound-shop-detached"}}) == ok(false); },
                   kLong));
}

// Any scheme opens: HTTPS in capitals (external), about:blank and file pages (custom protocol);
// the commands are open to the granted sites only, however the scheme is written.
TEST_F(WindowsE2E, DetachedWindowAddressKinds) {
  const std::string port = std::to_string(server.port());
  const auto file = x.root() / "page.html";
  std::ofstream(file) << driver_page("http://127.0.0.1:" + port);
  struct Case {
    const char* what;
    std::string url;
    std::string title;
    std::string page;  // the driver page's name; "" when nothing runs there
    Json version;      // get_app_version called from that page
  };
  const Case cases[] = {
      {"HTTPS in capitals", "HTTPS://127.0.0.1:" + port + "/page.html?name=tls", "Capital https", "", nullptr},
      {"HTTP in capitals", "HTTP://127.0.0.1:" + port + "/page.html?name=caps", "Capital http", "caps", ok("11.0.0")},
      {"second site", "http://localhost:" + port + "/page.html?name=second", "Second site", "second", ok("11.0.0")},
      {"about:blank", "about:blank", "Blank page", "", nullptr},
      {"file page", "file://" + file.string() + "?name=file", "File page", "file",
       err("Command get_app_version not allowed by ACL")},
  };
  const std::string label = "overlay-utility-detached";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(open(label, c.url, c.title), ok(true));
    EXPECT_FALSE(wait_window(c.title).empty()) << "no window titled " << c.title;
    if (!c.page.empty()) {
      EXPECT_FALSE(driver.wait_hello(c.page).empty()) << "the page never ran";
      EXPECT_EQ(driver.call(c.page, "get_app_version"), c.version);
    }
    close_and_wait(label, c.title);
  }
}

// A detached window on a page outside the granted sites (another port on the loopback) can call
// nothing, and can once it has navigated to a granted page; a label outside the eight never can.
TEST_F(WindowsE2E, DetachedWindowCommandsFollowItsPageAndLabel) {
  HttpServer outside;
  serve_pages(outside);
  const std::string outside_page = "http://127.0.0.1:" + std::to_string(outside.port()) + "/page.html?name=outside";
  ASSERT_EQ(open("tts-chat-detached", outside_page, "Travelling"), ok(true));
  ASSERT_FALSE(driver.wait_hello("outside").empty());
  EXPECT_EQ(driver.call("outside", "get_app_version"), err("Command get_app_version not allowed by ACL"));
  EXPECT_EQ(driver.call("outside", "win_minimize"), err("Command win_minimize not allowed by ACL"));
  EXPECT_EQ(driver.call("outside", "plugin:window|title"), err("Command plugin:window|title not allowed by ACL"));

  EXPECT_EQ(driver.run("outside", "location.href = " + Json(page("inside")).dump() + "; return true;"), ok(true));
  ASSERT_FALSE(driver.wait_hello("inside").empty());
  EXPECT_EQ(driver.call("inside", "get_app_version"), ok("11.0.0"));
  EXPECT_EQ(driver.call("inside", "plugin:window|title"), ok("Travelling"));

  ASSERT_EQ(open("stranger-detached", page("stranger"), "Stranger"), ok(true));
  ASSERT_FALSE(driver.wait_hello("stranger").empty());
  EXPECT_EQ(driver.call("stranger", "get_app_version"), err("Command get_app_version not allowed by ACL"));
}

// Re-opening a label whose window is open answers true once the new window is there: one window
// under the label, showing the new page.
TEST_F(WindowsE2E, ReopeningAnOpenLabelReplacesItsWindow) {
  const std::string label = "tts-chat-detached-v2";
  ASSERT_EQ(open(label, page("first"), "First page"), ok(true));
  ASSERT_FALSE(wait_window("First page").empty());
  ASSERT_FALSE(driver.wait_hello("first").empty());

  EXPECT_EQ(open(label, page("second"), "Second page", {{"width", 420}, {"height", 300}}), ok(true));
  EXPECT_EQ(driver.call("main", "plugin:window|title", {{"label", label}}), ok("Second page"));
  EXPECT_TRUE(wait_gone("First page"));
  std::string window = wait_window("Second page");
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(wait_geometry(window, [](const Geometry& g) { return g.width == 420; }).width, 420);
  ASSERT_FALSE(driver.wait_hello("second").empty());
  EXPECT_EQ(driver.call("second", "get_app_version"), ok("11.0.0"));
}

// Window commands fired without waiting for each other are served in turn, each answering the state
// that its own call produced: two toggles answer true, then false, and leave the window as it was.
TEST_F(WindowsE2E, WindowCommandsFiredTogetherAnswerInTurn) {
  const std::string label = "global-chat-detached";
  ASSERT_EQ(open(label, page("toggled"), "Toggled"), ok(true));
  const std::string window = wait_window("Toggled");
  ASSERT_FALSE(window.empty());
  ASSERT_FALSE(driver.wait_hello("toggled").empty());
  const auto sized = [](const Geometry& g) { return g.width == 500 && g.height == 400; };
  const Geometry before = wait_geometry(window, sized);
  ASSERT_TRUE(sized(before)) << before;

  struct Case {
    const char* what;
    std::vector<std::string> calls;
    Json answers;
  };
  const Case cases[] = {
      {"two toggles", {"win_toggle_maximize", "win_toggle_maximize"}, {true, false}},
      {"toggles and queries",
       {"win_toggle_maximize", "plugin:window|is_maximized", "win_toggle_maximize", "plugin:window|is_maximized"},
       {true, true, false, false}},
      {"both kinds of toggle",
       {"plugin:window|toggle_maximize", "plugin:window|is_maximized", "win_toggle_maximize",
        "plugin:window|is_maximized"},
       {nullptr, true, false, false}},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      const std::string script =
          "const calls = " + Json(c.calls).dump() + ";\n" +
          "return await Promise.all(calls.map((name) => invoke(name, {})));";
      EXPECT_EQ(driver.run("toggled", script), ok(c.answers));
      const Geometry after = wait_geometry(window, [&](const Geometry& g) { return g == before; });
      EXPECT_EQ(after, before);
    }
  }
  EXPECT_EQ(driver.call("toggled", "plugin:window|is_maximized"), ok(false));
}

// Re-opens of one label fired without waiting for each other each answer true, and the label ends
// with the last call's page in one window: three on an open window, and two right after the label
// was opened.
TEST_F(WindowsE2E, BurstsOfReopensAnswerEachAndEndWithTheLastPage) {
  const std::string label = "global-chat-detached";
  auto opening = [&](const std::string& name) {
    return "invoke(\"open_detached_window\", " +
           Json{{"label", label}, {"url", page(name)}, {"title", "Burst " + name}, {"width", 500}, {"height", 400}}
               .dump() +
           ")";
  };
  ASSERT_EQ(open(label, page("start"), "Burst start"), ok(true));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    struct Burst {
      std::string first;  // opened and awaited before the burst, or ""
      std::vector<std::string> pages;
    };
    const Burst bursts[] = {{"", {"a" + r, "b" + r, "c" + r}}, {"d" + r, {"e" + r, "f" + r}}};
    for (const Burst& b : bursts) {
      std::string script = b.first.empty() ? "" : "await " + opening(b.first) + ";\n";
      script += "return await Promise.all([";
      for (const auto& name : b.pages) script += opening(name) + ", ";
      script += "]);";
      EXPECT_EQ(driver.run("main", script), ok(Json(std::vector<bool>(b.pages.size(), true))));
      const std::string last = b.pages.back();
      EXPECT_EQ(driver.call("main", "plugin:window|title", {{"label", label}}), ok("Burst " + last));
      EXPECT_FALSE(driver.wait_hello(last).empty()) << "the last page never ran";
      EXPECT_EQ(driver.call(last, "plugin:window|title"), ok("Burst " + last));
      // One window under the label: the others are gone.
      EXPECT_TRUE(poll([&] { return x.find_windows("^Burst ", false) == x.find_windows("^Burst " + last + "$", false) &&
                                    x.find_windows("^Burst ", false).size() == 1; },
                       kLong))
          << x.find_windows("^Burst ", false).size() << " windows";
    }
  }
}

// A page that fires a thousand window commands without awaiting them and then leaves (for another
// page, or by closing its window in the middle of them) holds nothing: the commands of the other
// windows are served after them, and a window that stays can still be closed.
TEST_F(WindowsE2E, FloodOfWindowCommandsFromAPageThatLeavesHoldsNothing) {
  const std::string label = "overlay-utility-detached";
  struct Case {
    const char* what;
    const char* leave;  // run after the flood has been fired
    bool window_stays;
  };
  const Case cases[] = {
      {"navigates away", "setTimeout(() => { location.href = NEXT; }, 0);", true},
      {"closes itself midway", "", false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "flood" + std::to_string(round), next = "after" + std::to_string(round);
    ++round;
    ASSERT_EQ(open(label, page(name), "Flood"), ok(true));
    ASSERT_FALSE(driver.wait_hello(name).empty());
    const std::string script = "const NEXT = " + Json(page(next)).dump() + ";\n" +
                               "const names = ['plugin:window|is_visible', 'plugin:window|title', "
                               "'plugin:window|inner_size', 'win_minimize', 'plugin:window|is_minimized'];\n"
                               "for (let i = 0; i < 1000; ++i) {\n"
                               "  const name = i % 50 === 0 ? 'win_toggle_maximize' : names[i % names.length];\n"
                               "  invoke(name, {}).catch(() => {});\n" +
                               std::string(c.window_stays ? "" : "  if (i === 500) invoke('win_close', {}).catch(() => {});\n") +
                               "}\n" + c.leave + "\nreturn true;";
    EXPECT_EQ(driver.run(name, script), ok(true));
    if (c.window_stays) {
      ASSERT_FALSE(driver.wait_hello(next).empty()) << "the next page never ran";
      EXPECT_EQ(driver.call(next, "plugin:window|title"), ok("Flood"));
    }
    EXPECT_EQ(driver.call("main", "plugin:window|is_visible"), ok(true));
    if (c.window_stays) {
      EXPECT_EQ(driver.call("main", "close_detached_window", {{"label", label}}), ok(true));
    }
    EXPECT_TRUE(wait_gone("Flood"));
    EXPECT_EQ(driver.call("main", "close_detached_window", {{"label", label}}), ok(false));
    EXPECT_FALSE(app->wait(0ms));
  }
}

// While a popup menu is open (here the page's context menu in main) a close request still closes,
// and a re-open of that label, which waits for the old window to be gone, answers.
TEST_F(WindowsE2E, CloseWorksWhileAPopupMenuIsOpen) {
  const std::string label = "gift-manager-detached";
  ASSERT_EQ(open(label, page("menu0"), "Under menu"), ok(true));
  ASSERT_FALSE(wait_window("Under menu").empty());
  ASSERT_FALSE(driver.wait_hello("menu0").empty());
  const auto windows_now = [&] { return x.find_windows(".*", true).size(); };
  const std::size_t before = windows_now();
  lumo::test::run_capture({"xdotool", "mousemove", "--window", main_window, "200", "200", "click", "3"}, x.environment());
  ASSERT_TRUE(poll([&] { return windows_now() > before; }, kLong)) << "no context menu came up";

  EXPECT_EQ(open(label, page("menu1"), "Under menu again"), ok(true));
  EXPECT_TRUE(wait_gone("Under menu"));
  EXPECT_FALSE(driver.wait_hello("menu1").empty());
  EXPECT_EQ(driver.call("main", "close_detached_window", {{"label", label}}), ok(true));
  EXPECT_TRUE(wait_gone("Under menu again"));
  lumo::test::run_capture({"xdotool", "key", "Escape"}, x.environment());
}

// Closing main (here through close_detached_window, which takes any label) leaves the process
// running for the detached window; its own win_close then ends it with 0 after the answer.
TEST_F(WindowsE2E, DetachedWindowOutlivesMainAndItsCloseEndsTheProcess) {
  ASSERT_EQ(open("admin-coin-detached", page("last"), "Last one"), ok(true));
  ASSERT_FALSE(driver.wait_hello("last").empty());

  EXPECT_EQ(driver.call("last", "close_detached_window", {{"label", " main "}}), ok(true));
  EXPECT_TRUE(wait_gone("Lumo lumo")) << "main still open";
  EXPECT_EQ(driver.call("last", "get_app_version"), ok("11.0.0"));
  EXPECT_FALSE(app->wait(0ms)) << "the process ended with the detached window open";

  EXPECT_EQ(driver.call("last", "win_close"), ok(nullptr));
  EXPECT_EQ(app->wait(kLong), std::optional<int>(0));
}

// Detached windows of main's site run in main's web process; a page of the other site gets one
// of its own, also when a window of main's site navigates there. Killing that process leaves main's
// windows answering.
TEST_F(WindowsE2E, WindowsOfMainsSiteShareItsWebProcessOthersDoNot) {
  const std::set<int> shared = wait_web_processes([](const std::set<int>& p) { return p.size() == 1; });
  ASSERT_EQ(shared.size(), 1u) << "web processes:" << text(shared);

  const char* labels[] = {"global-chat-detached", "gift-manager-detached", "tts-chat-detached"};
  for (const char* label : labels) {
    ASSERT_EQ(open(label, page(label), label), ok(true));
    ASSERT_FALSE(driver.wait_hello(label).empty()) << label << " never ran";
  }
  for (const char* label : labels) EXPECT_EQ(driver.call(label, "get_app_version"), ok("11.0.0")) << label;
  std::set<int> now = web_processes();
  EXPECT_EQ(now, shared) << "web processes:" << text(now);

  ASSERT_EQ(open("sound-shop-detached", other_site_page("other"), "Other site"), ok(true));
  ASSERT_FALSE(driver.wait_hello("other").empty());
  EXPECT_EQ(driver.call("other", "get_app_version"), ok("11.0.0"));
  now = wait_web_processes([&](const std::set<int>& p) { return p.size() == 2 && p.contains(*shared.begin()); });
  ASSERT_EQ(now.size(), 2u) << "web processes:" << text(now);
  const int other = *std::ranges::find_if(now, [&](int p) { return !shared.contains(p); });

  // A window of main's site that leaves for the other site leaves main's process.
  EXPECT_EQ(driver.run("tts-chat-detached", "location.href = " + Json(other_site_page("moved")).dump() + "; return true;"),
            ok(true));
  ASSERT_FALSE(driver.wait_hello("moved").empty());
  EXPECT_EQ(driver.call("moved", "get_app_version"), ok("11.0.0"));
  now = wait_web_processes([&](const std::set<int>& p) { return p.size() == 3; });
  EXPECT_EQ(now.size(), 3u) << "web processes:" << text(now);
  EXPECT_TRUE(now.contains(*shared.begin()) && now.contains(other)) << "web processes:" << text(now);

  // The other site's process ends: only its window loses its page.
  ASSERT_EQ(::kill(other, SIGKILL), 0);
  EXPECT_TRUE(poll([&] { return !web_processes().contains(other); }, kLong));
  for (const char* name : {"main", "global-chat-detached", "gift-manager-detached", "moved"})
    EXPECT_EQ(driver.call(name, "get_app_version"), ok("11.0.0")) << name;
  EXPECT_EQ(driver.call("main", "plugin:window|title", {{"label", "sound-shop-detached"}}), ok("Other site"));
  EXPECT_FALSE(app->wait(0ms));
}

// With main closed, a detached window of its site goes on in the same web process, and a detached
// window it opens then joins that process and answers too.
TEST_F(WindowsE2E, MainsWebProcessOutlivesMainForItsDetachedWindows) {
  ASSERT_EQ(open("global-chat-detached", page("first"), "First"), ok(true));
  ASSERT_FALSE(driver.wait_hello("first").empty());
  const std::set<int> shared = wait_web_processes([](const std::set<int>& p) { return p.size() == 1; });
  ASSERT_EQ(shared.size(), 1u) << "web processes:" << text(shared);

  EXPECT_EQ(driver.call("first", "close_detached_window", {{"label", "main"}}), ok(true));
  EXPECT_TRUE(wait_gone("Lumo lumo")) << "main still open";
  EXPECT_EQ(driver.call("first", "get_app_version"), ok("11.0.0"));
  EXPECT_EQ(web_processes(), shared);

  EXPECT_EQ(driver.call("first", "open_detached_window",
                        {{"label", "gift-manager-detached"}, {"url", page("later")}, {"title", "Later"},
                         {"width", 400}, {"height", 300}}),
            ok(true));
  ASSERT_FALSE(driver.wait_hello("later").empty());
  EXPECT_EQ(driver.call("later", "get_app_version"), ok("11.0.0"));
  EXPECT_EQ(driver.call("later", "plugin:window|title"), ok("Later"));
  EXPECT_EQ(driver.call("first", "get_app_version"), ok("11.0.0"));
  std::set<int> now = web_processes();
  EXPECT_EQ(now, shared) << "web processes:" << text(now);

  EXPECT_EQ(driver.call("later", "close_detached_window", {{"label", "global-chat-detached"}}), ok(true));
  EXPECT_TRUE(wait_gone("First"));
  EXPECT_EQ(driver.call("later", "get_app_version"), ok("11.0.0"));
  EXPECT_FALSE(app->wait(0ms));
  EXPECT_EQ(driver.call("later", "win_close"), ok(nullptr));
  EXPECT_EQ(app->wait(kLong), std::optional<int>(0));
}

}  // namespace
