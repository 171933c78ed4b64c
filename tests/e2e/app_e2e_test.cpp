// The real program (test configuration) under a private X session with a local page server.
#include "e2e_support.hpp"
#include "x_close.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using lumo::test::HttpReply;
using lumo::test::HttpRequest;
using lumo::test::HttpServer;
using lumo::test::Process;
using lumo::test::X11Session;
using lumo::test::e2e::Json;

// The main page: asks for the version, tries a differently cased name, and posts a call without
// the invoke key; every outcome is reported back to the server.
constexpr const char* kTestPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Lumo lumo</title></head>
<body style="margin:0;background:#1e3a8a;color:#fff;font:20px sans-serif">
<h1 style="padding:24px">Lumo lumo test page</h1>
<script>
function report(what, value) {
  fetch("/report", { method: "POST", body: JSON.stringify({ what: what, value: value }) });
}
function settle(what, p) {
  p.then(function (v) { report(what, { ok: true, value: v }); },
         function (e) { report(what, { ok: false, error: String(e) }); });
}
settle("version", window.__LUMO__.core.invoke("get_app_version"));
settle("wrong_case", window.__LUMO__.core.invoke("Get_App_Version"));
// The page reaches no message channel of the program: it cannot post a call of its own.
report("no_key", window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumo ? "channel" : "no channel");
</script></body></html>
)HTML";

// Run in the splash page: a call from the splash window, and whether the loading card replaced the
// (missing) video.
std::string splash_probe(std::uint16_t port) {
  const std::string report_url = "http://127.0.0.1:" + std::to_string(port) + "/report";
  return R"JS((function () {
  function report(what, value) {
    fetch(")JS" + report_url + R"JS(", { method: "POST", mode: "no-cors", body: JSON.stringify({ what: what, value: value }) });
  }
  try {
    window.__LUMO__.core.invoke("get_app_version").then(
      function (v) { report("splash", { ok: true, value: v }); },
      function (e) { report("splash", { ok: false, error: String(e) }); });
  } catch (e) {
    report("splash", { ok: false, error: "no page interface: " + e });
  }
  // The card takes over once the video request has failed.
  var timer = setInterval(function () {
    var card = document.getElementById("splashFallback");
    if (card && card.style.display !== "flex") return;
    clearInterval(timer);
    report("splash_card", card ? card.style.display + " " + card.textContent.replace(/\s+/g, " ").trim() : "missing");
  }, 50);
})();)JS";
}

using lumo::test::e2e::active_window;
using lumo::test::e2e::artifact_dir;
using lumo::test::e2e::dump_requests;
using lumo::test::e2e::is_hidden_state;
using lumo::test::e2e::parse_window_id;
using lumo::test::e2e::poll;
using lumo::test::e2e::reports;

constexpr auto kLong = 60s;  // generous: the machine may be busy

struct AppE2E : ::testing::Test {
  X11Session x;
  HttpServer server;

  void SetUp() override {
    if (!x.ok()) GTEST_SKIP() << "no X session: " << x.error();
    server.route("/test.html", HttpReply::text(200, kTestPage, "text/html; charset=utf-8"));
    server.route("/report", HttpReply::text(204, ""));
    // /splash.webm is not served: the splash shows its loading card.
  }

  std::optional<Process> start(const std::string& binary, std::vector<std::string> env = {}) {
    env.push_back("LUMO_TEST_PORT=" + std::to_string(server.port()));
    return x.spawn({binary}, env);
  }
};

// The splash time is counted from the start; a longer one than the product's lets the test see the
// splash window on a busy machine.
TEST_F(AppE2E, StartHandOverCommandsSecondStartAndShutdown) {
  auto app = start(LUMO_TESTCONFIG_BIN, {"LUMO_TEST_SPLASH_DELAY_MS=8000"});
  ASSERT_TRUE(app);

  // The splash window comes first while "main" stays hidden.
  bool splash_seen_alone = false;
  ASSERT_TRUE(poll(
      [&] {
        if (x.find_windows("^Loading$").empty()) return false;
        splash_seen_alone = x.find_windows("^Lumo lumo$").empty();
        return true;
      },
      kLong))
      << "splash window never appeared";
  EXPECT_TRUE(splash_seen_alone) << "main was visible together with the splash window";

  // The hand-over: main shown and focused, the splash window closed.
  const std::string main_window = lumo::test::e2e::wait_for_main_after_splash(x, kLong);
  ASSERT_FALSE(main_window.empty()) << "main not shown or splash not closed";
  EXPECT_TRUE(poll([&] { return active_window(x) == parse_window_id(main_window); }, kLong)) << "main is not focused";

  // The page's calls: the version resolves with "11.0.0", a differently cased name is not found,
  // a call without the invoke key stays pending.
  ASSERT_TRUE(poll(
      [&] {
        auto r = reports(server);
        return r.contains("version") && r.contains("wrong_case") && r.contains("no_key");
      },
      kLong))
      << "missing reports; got " << Json(reports(server)).dump() << dump_requests(server);
  auto r = reports(server);
  EXPECT_EQ(r["version"].dump(), R"({"ok":true,"value":"11.0.0"})");
  EXPECT_EQ(r["wrong_case"].dump(), R"({"error":"Command Get_App_Version not found","ok":false})");
  EXPECT_EQ(r["no_key"], Json("no channel"));

  EXPECT_TRUE(x.screenshot(artifact_dir() / "main.png"));

  // A second start hands over and ends with 0; the first restores and focuses a minimized main.
  lumo::test::run_capture({"xdotool", "windowminimize", main_window}, x.environment());
  EXPECT_TRUE(poll([&] { return is_hidden_state(x, main_window); }, kLong)) << "could not minimize main";
  {
    auto second = start(LUMO_TESTCONFIG_BIN);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->wait(kLong), std::optional<int>(0));
  }
  EXPECT_TRUE(poll([&] { return !is_hidden_state(x, main_window) && active_window(x) == parse_window_id(main_window); },
                   kLong))
      << "main not restored and focused after the second start";
  EXPECT_FALSE(app->wait(0ms)) << "the first instance ended";

  // Closing the last window ends the process with 0.
  ASSERT_TRUE(lumo::test::request_close(x.display(), parse_window_id(main_window)));
  EXPECT_EQ(app->wait(kLong), std::optional<int>(0));
}

// The splash page's own content depends on how fast the web process comes up; a long splash time
// lets the probe look at it on a loaded machine.
TEST_F(AppE2E, SplashWindowRefusesCommandsAndShowsTheLoadingCard) {
  auto app = start(LUMO_TESTCONFIG_BIN,
                   {"LUMO_TEST_SPLASH_DELAY_MS=120000", "LUMO_TEST_SPLASH_SCRIPT=" + splash_probe(server.port())});
  ASSERT_TRUE(app);
  ASSERT_TRUE(poll(
      [&] {
        auto r = reports(server);
        return r.contains("splash") && r.contains("splash_card");
      },
      60s))
      << "missing reports; got " << Json(reports(server)).dump() << dump_requests(server);
  auto r = reports(server);
  EXPECT_EQ(r["splash"].dump(), R"({"error":"Command get_app_version not allowed by ACL","ok":false})");
  EXPECT_EQ(r["splash_card"], Json("flex Lumo lumo Loading application..."));
  EXPECT_FALSE(x.find_windows("^Loading$").empty());
  EXPECT_TRUE(x.find_windows("^Lumo lumo$").empty()) << "main shown before the hand-over";
  EXPECT_TRUE(x.screenshot(artifact_dir() / "splash.png"));
}

// A video request that is taken and never answered (a stalled server) brings the video no error;
// the loading card takes over all the same, well within the splash time, while the request still
// waits.
TEST_F(AppE2E, SplashShowsTheLoadingCardWhenTheVideoRequestStalls) {
  HttpReply stalled = HttpReply::text(200, "", "video/webm");
  stalled.head_delay = std::chrono::minutes(10);  // ended when the server stops
  server.route("/splash.webm", stalled);
  const std::string report_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/report";
  const std::string probe = R"JS((function () {
  const start = performance.now();
  const timer = setInterval(function () {
    const card = document.getElementById("splashFallback");
    const video = document.getElementById("splashVideo");
    if (!card || card.style.display !== "flex") return;
    clearInterval(timer);
    fetch(")JS" + report_url + R"JS(", { method: "POST", mode: "no-cors", body: JSON.stringify({ what: "card",
      value: { ms: performance.now() - start, videoError: video && video.error ? video.error.code : null,
               video: video ? video.style.display : "missing" } }) });
  }, 20);
})();)JS";
  auto app = start(LUMO_TESTCONFIG_BIN, {"LUMO_TEST_SPLASH_DELAY_MS=120000", "LUMO_TEST_SPLASH_SCRIPT=" + probe});
  ASSERT_TRUE(app);
  ASSERT_TRUE(poll([&] { return reports(server).contains("card"); }, 60s))
      << "the card never showed; got " << Json(reports(server)).dump() << dump_requests(server);
  const Json card = reports(server)["card"];
  EXPECT_LT(card["ms"].get<double>(), 2600) << card;
  EXPECT_EQ(card["videoError"], Json(nullptr)) << "the card came from an error, not from the wait";
  EXPECT_EQ(card["video"], "none");
  bool asked = false;
  for (const HttpRequest& r : server.requests()) asked = asked || r.target.starts_with("/splash.webm");
  EXPECT_TRUE(asked) << dump_requests(server);
  for (const auto& sent : server.sent()) EXPECT_FALSE(sent.target.starts_with("/splash.webm")) << "answered";
  EXPECT_TRUE(x.screenshot(artifact_dir() / "splash-stalled.png"));
}

TEST_F(AppE2E, ConfigurationWithoutMainEndsWith101AndNoWindow) {
  auto app = start(LUMO_TESTCONFIG_NOMAIN_BIN);
  ASSERT_TRUE(app);
  bool window_seen = false;
  std::optional<int> status;
  poll(
      [&] {
        if (!x.find_windows("^(Loading|Lumo lumo)$", false).empty()) window_seen = true;
        status = app->wait(0ms);
        return status.has_value();
      },
      kLong);
  EXPECT_EQ(status, std::optional<int>(101));
  EXPECT_FALSE(window_seen);
  EXPECT_EQ(server.requests().size(), 0u) << "the main page should never load";
}

// A context that cannot be built (here: the test build without its port) ends the start with 101,
// before any display is touched.
TEST(AppStart, ContextFailureEndsWith101) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("LUMO_TEST_PORT=")) env.emplace_back(*e);
  env.emplace_back("DISPLAY=:9999");  // never opened
  auto app = Process::spawn({LUMO_TESTCONFIG_BIN}, env);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->wait(kLong), std::optional<int>(101));
}

}  // namespace
