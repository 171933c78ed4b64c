// Start-up of the real program: a second start made while the first one is still starting, a
// maximize request for "main" before it is shown, a close request for it then, open_folder against a desktop bus that never
// answers, such a bus there from the start, and the application icon.
#include "driven_program.hpp"
#include "support/scratch_folder.hpp"
#include "support/silent_socket.hpp"
#include "x_close.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lumo::test::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using lumo::test::ScratchFolder;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct StartupE2E : DrivenProgram {
  // Only the X session and the page server; each test starts the program itself.
  void SetUp() override {
    if (!x.ok()) GTEST_SKIP() << "no X session: " << x.error();
    serve_pages(server);
  }

  std::optional<Process> start(std::vector<std::string> env = {}) {
    env.push_back("LUMO_TEST_PORT=" + std::to_string(server.port()));
    return x.spawn({LUMO_TESTCONFIG_BIN}, env);
  }

  // Whether the single-instance socket of this test's configuration is bound (the user's abstract
  // name).
  bool instance_socket_bound() const {
    return unix_socket_bound("@com.brisol.lumolumo.test" + std::to_string(server.port()) + "-" +
                             std::to_string(getuid()) + "-sim");
  }

  // The id of "main" once it is visible and focused while the splash window is still shown.
  std::string wait_main_focused_during_splash() {
    std::string id;
    poll(
        [&] {
          auto mains = x.find_windows("^Lumo lumo$");
          if (mains.size() != 1 || x.find_windows("^Loading$").empty()) return false;
          id = mains.front();
          return active_window(x) == parse_window_id(id);
        },
        kLong);
    return id;
  }
};

// A second start shows and focuses "main" at once, however early in the first start it comes:
// together with it, as soon as the first holds the single-instance socket (before any window
// exists), and while the splash is shown.
TEST_F(StartupE2E, SecondStartDuringStartUpShowsMainAtOnce) {
  enum class When { Together, SocketBound, SplashShown };
  for (When when : {When::Together, When::SocketBound, When::SplashShown}) {
    SCOPED_TRACE(static_cast<int>(when));
    auto first = start({kLongSplash});
    ASSERT_TRUE(first);
    if (when == When::SocketBound) {
      ASSERT_TRUE(poll([&] { return instance_socket_bound(); }, kLong));
    }
    if (when == When::SplashShown) {
      ASSERT_TRUE(poll([&] { return !x.find_windows("^Loading$").empty(); }, kLong)) << "no splash";
      ASSERT_TRUE(x.find_windows("^Lumo lumo$").empty()) << "main shown before the second start";
    }
    auto second = start({kLongSplash});
    ASSERT_TRUE(second);

    // Started together, either may become the first instance; the other hands over with 0.
    std::optional<int> ended;
    Process* survivor = nullptr;
    poll(
        [&] {
          if (auto s = second->wait(0ms)) ended = s, survivor = &*first;
          else if (auto f = first->wait(0ms)) ended = f, survivor = &*second;
          return ended.has_value();
        },
        kLong);
    ASSERT_EQ(ended, std::optional<int>(0));
    if (when != When::Together) {
      EXPECT_EQ(survivor, &*first);
    }

    EXPECT_FALSE(wait_main_focused_during_splash().empty()) << "main not shown and focused during the splash";
    EXPECT_FALSE(survivor->wait(0ms)) << "the remaining instance ended";
    first->kill();
    second->kill();
  }
}

// Before "main" is shown, toggling maximize answers the state the window will have when shown,
// and it is shown in that state.
TEST_F(StartupE2E, ToggleMaximizeBeforeMainIsShown) {
  app = start({kLongSplash});
  ASSERT_TRUE(app);
  ASSERT_FALSE(driver.wait_hello("main", kLong).empty()) << "the main page never ran";
  ASSERT_TRUE(x.find_windows("^Lumo lumo$").empty()) << "main is already shown";

  EXPECT_EQ(driver.call("main", "win_toggle_maximize"), ok(true));
  EXPECT_EQ(driver.call("main", "plugin:window|is_maximized"), ok(true));
  EXPECT_EQ(driver.call("main", "win_toggle_maximize"), ok(false));
  EXPECT_EQ(driver.call("main", "plugin:window|is_maximized"), ok(false));
  EXPECT_EQ(driver.call("main", "win_toggle_maximize"), ok(true));

  // A second start shows it.
  auto second = start({kLongSplash});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(kLong), std::optional<int>(0));
  main_window = wait_main_focused_during_splash();
  ASSERT_FALSE(main_window.empty());
  EXPECT_TRUE(poll(
      [&] {
        const std::string state = x.window_property(main_window, "_NET_WM_STATE");
        return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
               state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
      },
      kLong))
      << x.window_property(main_window, "_NET_WM_STATE");
  EXPECT_TRUE(poll([&] { return driver.call("main", "plugin:window|is_maximized") == ok(true); }, kLong));
  auto g = window_geometry(x, main_window);
  ASSERT_TRUE(g);
  EXPECT_GT(g->width, 490) << *g;
}

// A close request for "main" while it is still hidden (during the splash) closes it at once,
// whichever command asks: a second start's hand-over finds nothing to show, and the process ends
// with 0 once the splash window has closed too.
TEST_F(StartupE2E, CloseRequestForHiddenMainClosesIt) {
  struct Case {
    const char* command;
    Json args;
  };
  const Case cases[] = {
      {"win_close", Json::object()},
      {"close_detached_window", {{"label", "main"}}},
      {"plugin:window|close", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A page server and driver of its own: each program says hello afresh.
    HttpServer pages;
    PageDriver pages_driver;
    pages_driver.serve(pages);
    pages.route("/test.html", HttpReply::text(200, driver_page(), "text/html; charset=utf-8"));
    const std::vector<std::string> env = {"LUMO_TEST_PORT=" + std::to_string(pages.port()), kLongSplash};
    auto program = x.spawn({LUMO_TESTCONFIG_BIN}, env);
    ASSERT_TRUE(program);
    ASSERT_FALSE(pages_driver.wait_hello("main", kLong).empty()) << "the main page never ran";
    ASSERT_TRUE(x.find_windows("^Lumo lumo$").empty()) << "main is already shown";

    // Sent once the driver has its result: the page goes away with main.
    EXPECT_EQ(pages_driver.run("main", "setTimeout(() => invoke(" + Json(c.command).dump() + ", " + c.args.dump() +
                                           "), 0);\nreturn true;"),
              ok(true));
    auto second = x.spawn({LUMO_TESTCONFIG_BIN}, env);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->wait(kLong), std::optional<int>(0));

    std::string splash;
    ASSERT_TRUE(poll(
        [&] {
          auto ids = x.find_windows("^Loading$");
          if (!ids.empty()) splash = ids.front();
          return !ids.empty();
        },
        kLong));
    ASSERT_TRUE(request_close(x.display(), parse_window_id(splash)));
    EXPECT_EQ(program->wait(kLong), std::optional<int>(0)) << "main was left open";
    EXPECT_TRUE(x.find_windows("^Lumo lumo$", false).empty());
  }
}

// open_folder answers at once although the desktop bus takes the connection and never answers;
// other calls go on being answered, and the folder is opened with xdg-open once the bus is given up.
TEST_F(StartupE2E, OpenFolderDoesNotWaitForTheDesktopBus) {
  const ScratchFolder scratch("lumo-open-folder");
  ASSERT_FALSE(scratch.path.empty());
  const fs::path& root = scratch.path;
  const fs::path loki = root / "webcast_mate" / "loki";
  fs::create_directories(loki);
  const fs::path log = root / "xdg-open.log";
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "xdg-open") << "#!/bin/sh\necho \"$@\" >> '" << log.string() << "'\n";
  fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
  std::vector<std::string> env;
  for (auto& e : x.environment())
    if (!e.starts_with("PATH=") && !e.starts_with("APPDATA=") && !e.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      env.push_back(e);
  env.push_back("PATH=" + (root / "bin").string() + ":/usr/bin:/bin");
  env.push_back("APPDATA=" + root.string());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "bus").string());
  env.push_back("LUMO_TEST_PORT=" + std::to_string(server.port()));
  env.push_back("LUMO_TEST_SPLASH_DELAY_MS=300");
  app = Process::spawn({LUMO_TESTCONFIG_BIN}, env);
  ASSERT_TRUE(app);
  main_window = wait_for_main_after_splash(x, kLong);
  ASSERT_FALSE(main_window.empty()) << "main not shown";
  ASSERT_FALSE(driver.wait_hello("main", kLong).empty()) << "the main page never ran";
  // The bus comes up only now: the start-up's own libraries use it too, and waiting there is not
  // what this test is about.
  SilentSocket bus(root / "bus");
  ASSERT_TRUE(bus.ok());

  EXPECT_EQ(driver.call("main", "open_folder", {{"file", ""}}), ok(nullptr));
  EXPECT_EQ(driver.call("main", "get_app_version"), ok("11.0.0"));
  EXPECT_EQ(driver.call("main", "open_folder", {{"file", ""}}), ok(nullptr));
  EXPECT_EQ(driver.call("main", "plugin:window|is_maximized"), ok(false));
  EXPECT_TRUE(poll([&] { return slurp(log) == loki.string() + "/\n" + loki.string() + "/\n"; }, kLong))
      << slurp(log);
  EXPECT_EQ(bus.connections(), 2u);
}

// A desktop bus that takes connections and never answers, there from the start, does not hold up the
// start: the program gives up on it and shows "main", whose page gets its answers.
TEST_F(StartupE2E, SilentDesktopBusFromTheStartDoesNotHoldUpMain) {
  const ScratchFolder scratch("lumo-silent-bus");
  ASSERT_FALSE(scratch.path.empty());
  const fs::path& root = scratch.path;
  SilentSocket bus(root / "bus");
  ASSERT_TRUE(bus.ok());
  app = start({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "bus").string(), "LUMO_TEST_SPLASH_DELAY_MS=300"});
  ASSERT_TRUE(app);
  main_window = wait_for_main_after_splash(x, kLong);
  ASSERT_FALSE(main_window.empty()) << "main not shown";
  EXPECT_EQ(driver.call("main", "get_app_version"), ok("11.0.0"));
  EXPECT_GE(bus.connections(), 1u);
}

// Every window carries the application icon at each of its sizes up to 128 (GDK leaves larger ones
// out of the X property): the splash window and "main".
TEST_F(StartupE2E, WindowsCarryTheApplicationIcon) {
  app = start({kLongSplash});
  ASSERT_TRUE(app);
  std::string splash;
  ASSERT_TRUE(poll(
      [&] {
        auto ids = x.find_windows("^Loading$");
        if (ids.empty()) return false;
        splash = ids.front();
        return true;
      },
      kLong));
  const std::string splash_icon = x.window_property(splash, "_NET_WM_ICON");
  auto second = start({kLongSplash});  // shows main
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(kLong), std::optional<int>(0));
  main_window = wait_main_focused_during_splash();
  ASSERT_FALSE(main_window.empty()) << "main not shown";
  const std::string main_icon = x.window_property(main_window, "_NET_WM_ICON");
  for (int size : {16, 24, 32, 48, 64, 128}) {
    const std::string icon = "Icon (" + std::to_string(size) + " x " + std::to_string(size) + ")";
    EXPECT_NE(splash_icon.find(icon), std::string::npos) << icon << " missing on the splash window";
    EXPECT_NE(main_icon.find(icon), std::string::npos) << icon << " missing on main";
  }
}

}  // namespace
}  // namespace lumo::test::e2e
