// Navigation and the pages' data in the real program (test configuration): a navigation's request
// reaches its server once, with its body, and history crosses sites; a page of another site runs
// outside main's web process; a web process that ends is replaced, and one that keeps ending is
// given up on; a frame of another origin cannot take over the top window; cookies and storage
// outlive a restart.
#include "driven_program.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace {

using namespace std::chrono_literals;
using lumo::test::HttpReply;
using lumo::test::HttpRequest;
using lumo::test::HttpServer;
using lumo::test::e2e::driver_page;
using lumo::test::e2e::Json;
using lumo::test::e2e::PageDriver;
using lumo::test::e2e::poll;

struct NavigationE2E : lumo::test::e2e::DrivenProgram {
  HttpServer other;  // as http://localhost:<port> another site; as http://127.0.0.1:<port> another origin of main's

  void SetUp() override {
    DrivenProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    serve_pages(other);
    other.route("/post.html", HttpReply::text(200, driver_page(), "text/html; charset=utf-8"));
  }

  std::string other_site(const std::string& path, const std::string& name) const {
    return "http://localhost:" + std::to_string(other.port()) + path + "?name=" + name;
  }
  std::string other_origin(const std::string& path, const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(other.port()) + path + "?name=" + name;
  }

  Json open(const std::string& label, const std::string& url, const std::string& title) {
    return driver.call("main", "open_detached_window",
                       {{"label", label}, {"url", url}, {"title", title}, {"width", 400}, {"height", 300}});
  }

  std::set<int> processes() const { return lumo::test::e2e::web_processes_of(app->pid()); }
  std::set<int> wait_processes(const std::function<bool(const std::set<int>&)>& want) const {
    return lumo::test::e2e::wait_web_processes_of(app->pid(), want, kLong);
  }
  static std::string text(const std::set<int>& pids) { return lumo::test::e2e::pid_text(pids); }

  // The requests `server` received for `path` with the page name `name`.
  static std::vector<HttpRequest> requests_for(const HttpServer& server, const std::string& path,
                                               const std::string& name) {
    std::vector<HttpRequest> out;
    for (const HttpRequest& r : server.requests())
      if (r.target == path + "?name=" + name) out.push_back(r);
    return out;
  }
};

// A GET and a form's POST to another site, from a detached window of main's site and from main:
// each request arrives once (the POST with its body), the page runs in a web process beside main's,
// and history.back() returns to the page that left, which can call again.
TEST_F(NavigationE2E, RequestsToAnotherSiteArriveOnceWithTheirBodyAndHistoryReturns) {
  // This window keeps main's web process alive throughout.
  ASSERT_EQ(open("global-chat-detached", page("keeper"), "Keeper"), ok(true));
  ASSERT_TRUE(driver.wait_hellos("keeper", 1));
  const std::set<int> shared = wait_processes([](const std::set<int>& p) { return p.size() == 1; });
  ASSERT_EQ(shared.size(), 1u) << "web processes:" << text(shared);

  struct Case {
    const char* what;
    std::string from;   // the page that navigates
    std::string label;  // its detached window, opened first; "" for main
    bool post;
    bool from_shared;  // the page runs in main's process when it leaves
  };
  const Case cases[] = {
      {"GET from a detached window", "dget", "gift-manager-detached", false, true},
      {"POST from a detached window", "dpost", "tts-chat-detached", true, true},
      {"GET from main", "main", "", false, true},
      {"POST from main, now in a process of its own", "main", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.label.empty()) {
      ASSERT_EQ(open(c.label, page(c.from), c.from), ok(true));
      ASSERT_TRUE(driver.wait_hellos(c.from, 1));
    }
    const std::set<int> before = processes();
    const std::string land = std::string(c.post ? "post-" : "get-") + c.from;
    const std::string path = c.post ? "/post.html" : "/page.html";
    const std::string target = Json(other_site(path, land)).dump();
    const std::string code =
        c.post ? "const f = document.createElement('form'); f.method = 'post'; f.action = " + target +
                     "; const i = document.createElement('input'); i.name = 'amount'; i.value = '100';"
                     " f.appendChild(i); document.body.appendChild(f); f.submit(); return true;"
               : "location.href = " + target + "; return true;";
    ASSERT_EQ(driver.run(c.from, code), ok(true));
    ASSERT_TRUE(driver.wait_hellos(land, 1)) << "the other site's page never ran";

    if (c.from_shared) {
      std::set<int> now = wait_processes(
          [&](const std::set<int>& p) { return p.size() == before.size() + 1 && p.contains(*shared.begin()); });
      EXPECT_EQ(now.size(), before.size() + 1) << "web processes:" << text(now) << " before:" << text(before);
    }

    ASSERT_EQ(driver.run(land, "history.back(); return true;"), ok(true));
    EXPECT_EQ(driver.run(c.from, "return [location.href, history.length];"),
              ok({c.label.empty() ? server.url("/test.html?v=test") : page(c.from), 2}))
        << "history.back() did not return";
    // A window that moved loads the page again (one that stayed may take it from the page cache).
    if (c.from_shared) {
      EXPECT_EQ(driver.call(c.from, "get_app_version"), ok("11.0.0"));
    }

    auto got = requests_for(other, path, land);
    ASSERT_EQ(got.size(), 1u) << lumo::test::e2e::dump_requests(other);
    EXPECT_EQ(got[0].method, c.post ? "POST" : "GET");
    if (c.post) {
      EXPECT_EQ(got[0].body, "amount=100");
    }
  }
  EXPECT_EQ(driver.call("keeper", "get_app_version"), ok("11.0.0"));
  EXPECT_EQ(driver.hellos("keeper"), 1);
}

// A killed web process: main and its same-site window load their pages again, share a new process
// and answer; the window of another site, in a process of its own, is untouched.
TEST_F(NavigationE2E, KilledWebProcessBringsItsWindowsBack) {
  ASSERT_EQ(open("global-chat-detached", page("sibling"), "Sibling"), ok(true));
  ASSERT_TRUE(driver.wait_hellos("sibling", 1));
  const std::set<int> shared = wait_processes([](const std::set<int>& p) { return p.size() == 1; });
  ASSERT_EQ(shared.size(), 1u) << "web processes:" << text(shared);
  ASSERT_EQ(open("sound-shop-detached", other_site("/page.html", "apart"), "Apart"), ok(true));
  ASSERT_TRUE(driver.wait_hellos("apart", 1));
  const std::set<int> both = wait_processes([](const std::set<int>& p) { return p.size() == 2; });
  ASSERT_EQ(both.size(), 2u) << "web processes:" << text(both);
  const int apart = *std::ranges::find_if(both, [&](int p) { return !shared.contains(p); });

  ASSERT_EQ(::kill(*shared.begin(), SIGKILL), 0);
  EXPECT_TRUE(driver.wait_hellos("main", 2)) << "main's page did not come back";
  EXPECT_TRUE(driver.wait_hellos("sibling", 2)) << "the same-site window's page did not come back";
  for (const char* name : {"main", "sibling"}) EXPECT_EQ(driver.call(name, "get_app_version"), ok("11.0.0")) << name;
  EXPECT_EQ(driver.call("apart", "get_app_version"), err("Command get_app_version not allowed by ACL"));
  EXPECT_EQ(driver.call("sibling", "plugin:window|title"), ok("Sibling"));
  EXPECT_EQ(driver.hellos("apart"), 1);
  std::set<int> now = wait_processes([&](const std::set<int>& p) { return p.size() == 2 && p.contains(apart); });
  EXPECT_EQ(now.size(), 2u) << "main and its window should share one new process:" << text(now);
  EXPECT_FALSE(now.contains(*shared.begin()));
}

// A page whose web process ends as soon as it runs is loaded again a few times, after growing
// pauses, and then given up on: its window stays open and empty, and main goes on answering.
TEST_F(NavigationE2E, PageWhoseProcessKeepsEndingIsGivenUp) {
  const std::set<int> shared = wait_processes([](const std::set<int>& p) { return p.size() == 1; });
  ASSERT_EQ(shared.size(), 1u) << "web processes:" << text(shared);
  ASSERT_EQ(open("sound-shop-detached", other_site("/page.html", "crasher"), "Crasher"), ok(true));
  constexpr int kRuns = 4;  // the first load and three more
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(driver.wait_hellos("crasher", run)) << "not loaded again";
    std::set<int> now = wait_processes([&](const std::set<int>& p) { return p.size() == 2 && p.contains(*shared.begin()); });
    ASSERT_EQ(now.size(), 2u) << "web processes:" << text(now);
    const int pid = *std::ranges::find_if(now, [&](int p) { return !shared.contains(p); });
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(poll([&] { return !processes().contains(pid); }, kLong));
  }
  // Well past the pause a further load would have come after.
  EXPECT_FALSE(driver.wait_hellos("crasher", kRuns + 1, 15s)) << "still loading the page again";
  EXPECT_EQ(driver.call("main", "plugin:window|title", {{"label", "sound-shop-detached"}}), ok("Crasher"));
  EXPECT_EQ(driver.call("main", "get_app_version"), ok("11.0.0"));
  EXPECT_EQ(driver.hellos("main"), 1);
  EXPECT_TRUE(processes().contains(*shared.begin()));
}

// A frame of another origin (of main's site, or of another site) cannot navigate main (to either)
// without a user's action, whichever way it asks. With a click in the frame it can, and main then
// gets back to its page through history.
TEST_F(NavigationE2E, ForeignFrameNavigatesTheTopOnlyWithUserAction) {
  struct Frame {
    const char* what;
    std::string (NavigationE2E::*address)(const std::string&, const std::string&) const;
  };
  const Frame frames[] = {{"another origin of main's site", &NavigationE2E::other_origin},
                          {"another site", &NavigationE2E::other_site}};
  struct Way {
    const char* what;
    const char* code;  // navigates the top to TARGET
  };
  const Way ways[] = {
      {"top.location", "top.location = TARGET;"},
      {"window.open into _top", "window.open(TARGET, '_top');"},
      {"a link to _top", "const a = document.createElement('a'); a.href = TARGET; a.target = '_top';"
                         " document.body.appendChild(a); a.click();"},
  };
  int n = 0;
  for (const Frame& f : frames) {
    for (const Frame& t : frames) {
      for (const Way& w : ways) {
        SCOPED_TRACE(std::string("a frame of ") + f.what + " to " + t.what + ", " + w.what);
        const std::string frame = "frame" + std::to_string(++n), taken = "taken" + std::to_string(n);
        ASSERT_EQ(driver.run("main", "const f = document.createElement('iframe'); f.src = " +
                                         Json((this->*f.address)("/page.html", frame)).dump() +
                                         "; document.body.appendChild(f); return true;"),
                  ok(true));
        ASSERT_TRUE(driver.wait_hellos(frame, 1));
        // WebKit itself throws for some of these; either way the top stays.
        const std::string target = Json((this->*t.address)("/page.html", taken)).dump();
        ASSERT_EQ(driver.run(frame, "const TARGET = " + target + "; try { " + w.code + " } catch (e) {} return true;"),
                  ok(true));
        // Main shows its own page (loaded again when the stopped load took the page's loads with
        // it), and the top's request never left.
        EXPECT_EQ(driver.run("main", "return location.href;"), ok(server.url("/test.html?v=test")));
        EXPECT_TRUE(requests_for(other, "/page.html", taken).empty()) << lumo::test::e2e::dump_requests(other);
        EXPECT_EQ(driver.call("main", "get_app_version"), ok("11.0.0"));
      }
    }
  }

  // A click in a frame of another site lets it take the top.
  ASSERT_EQ(driver.run("main", "const f = document.createElement('iframe'); f.src = " +
                                   Json(other_site("/page.html", "clickable")).dump() +
                                   "; f.style = 'position:fixed;left:0;top:0;width:100vw;height:100vh;border:0';"
                                   " document.body.appendChild(f); return true;"),
            ok(true));
  ASSERT_TRUE(driver.wait_hellos("clickable", 1));
  ASSERT_EQ(driver.run("clickable", "document.addEventListener('click', () => { top.location = " +
                                        Json(other_site("/page.html", "clicked")).dump() + "; }); return true;"),
            ok(true));
  lumo::test::run_capture({"xdotool", "mousemove", "--window", main_window, "200", "300", "click", "1"}, x.environment());
  ASSERT_TRUE(driver.wait_hellos("clicked", 1)) << "the click did not navigate the top";
  ASSERT_EQ(driver.run("clicked", "history.back(); return true;"), ok(true));
  EXPECT_EQ(driver.call("main", "get_app_version"), ok("11.0.0")) << "main did not get back to its page";
}

// A persistent cookie and a localStorage value outlive a restart with the same home; a session
// cookie does not; the cookie store lies in the data folder with its permissions. A program of
// another identifier does not see the cookie.
TEST_F(NavigationE2E, PersistentCookiesAndStorageOutliveARestart) {
  ASSERT_EQ(driver.run("main", "document.cookie = 'kept=1; max-age=86400; path=/'; document.cookie = 'session=1; path=/';"
                               " localStorage.setItem('stored', 'yes'); return document.cookie;"),
            ok("kept=1; session=1"));
  // WebKit writes local storage behind the page, a moment later: the close comes once it is on disk.
  namespace fs = std::filesystem;
  const fs::path data = x.root() / "data" / ("com.brisol.lumolumo.test" + std::to_string(server.port()));
  ASSERT_TRUE(poll(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data / "localstorage", ec)) {
          std::ifstream file(entry.path(), std::ios::binary);
          const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
          if (bytes.find("stored") != std::string::npos) return true;
        }
        return false;
      },
      kLong))
      << "the local storage value never reached the disk";
  EXPECT_EQ(driver.call("main", "win_close"), ok(nullptr));
  ASSERT_EQ(app->wait(kLong), std::optional<int>(0));

  app = x.spawn({LUMO_TESTCONFIG_BIN},
                {"LUMO_TEST_PORT=" + std::to_string(server.port()), "LUMO_TEST_SPLASH_DELAY_MS=300"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(driver.wait_hellos("main", 2)) << "the second run's main page never ran";
  EXPECT_EQ(driver.run("main", "return document.cookie + ' | ' + localStorage.getItem('stored');"), ok("kept=1 | yes"));

  const fs::path cookies = data / "cookies.sqlite";
  ASSERT_TRUE(fs::is_regular_file(cookies)) << cookies;
  fs::path storage;
  for (const auto& entry : fs::directory_iterator(data / "localstorage"))
    if (entry.is_regular_file()) storage = entry.path();
  ASSERT_FALSE(storage.empty());
  EXPECT_EQ(fs::status(cookies).permissions(), fs::status(storage).permissions());

  HttpServer second_server;
  PageDriver second;
  second.serve(second_server);
  second_server.route("/test.html", HttpReply::text(200, driver_page(), "text/html; charset=utf-8"));
  auto second_app = x.spawn({LUMO_TESTCONFIG_BIN},
                            {"LUMO_TEST_PORT=" + std::to_string(second_server.port()), "LUMO_TEST_SPLASH_DELAY_MS=300"});
  ASSERT_TRUE(second_app);
  ASSERT_TRUE(second.wait_hellos("main", 1, kLong));
  EXPECT_EQ(second.run("main", "return '[' + document.cookie + ']';"), ok("[]"));
}

}  // namespace
