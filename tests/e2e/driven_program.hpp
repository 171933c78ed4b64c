// The real program (test configuration) under a private X session with openbox, its pages served
// by a local server and driven from the test (see page_driver.hpp).
#pragma once

#include "e2e_support.hpp"
#include "page_driver.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumo::test::e2e {

struct DrivenProgram : ::testing::Test {
  static constexpr auto kLong = std::chrono::seconds(60);  // generous: the machine may be busy

  X11Session x;
  HttpServer server;
  PageDriver driver;
  std::optional<Process> app;
  std::string main_window;  // X window id of "main"
  std::vector<std::string> extra_env;  // more of the program's environment, set before SetUp

  // Starts the program and waits until the main page runs (the splash has gone).
  void SetUp() override {
    if (!x.ok()) GTEST_SKIP() << "no X session: " << x.error();
    serve_pages(server);
    std::vector<std::string> env{"LUMO_TEST_PORT=" + std::to_string(server.port()), "LUMO_TEST_SPLASH_DELAY_MS=300"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    app = x.spawn({LUMO_TESTCONFIG_BIN}, env);
    ASSERT_TRUE(app);
    main_window = wait_for_main_after_splash(x, kLong);
    ASSERT_FALSE(main_window.empty()) << "main not shown";
    ASSERT_FALSE(driver.wait_hello("main", kLong).empty()) << "the main page never ran";
  }

  // The driver's routes and its page as /test.html (the main page) and /page.html on `s`.
  void serve_pages(HttpServer& s) {
    driver.serve(s);
    s.route("/test.html", HttpReply::text(200, driver_page(), "text/html; charset=utf-8"));
    s.route("/page.html", HttpReply::text(200, driver_page(), "text/html; charset=utf-8"));
  }

  // A driven page of the local server, known to the driver by `name`.
  std::string page(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/page.html?name=" + name;
  }

  // The one visible window with exactly this title, or "" when there is none after the wait.
  std::string wait_window(const std::string& title) {
    std::string id;
    poll(
        [&] {
          auto ids = x.find_windows("^" + title + "$");
          if (ids.size() == 1) id = ids.front();
          return ids.size() == 1;
        },
        kLong);
    return id;
  }

  // Asks the window manager to activate `window` and waits until it holds the input focus.
  bool focus(const std::string& window) {
    run_capture({"xdotool", "windowactivate", window}, x.environment());
    return poll([&] { return input_focus(x) == parse_window_id(window); }, kLong);
  }

  static Json ok(Json value) { return Json{{"ok", std::move(value)}}; }
  static Json err(std::string text) { return Json{{"err", std::move(text)}}; }
};

}  // namespace lumo::test::e2e
