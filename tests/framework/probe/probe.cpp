// A small program on the framework for the end-to-end tests and benchmarks. It serves its test
// pages on 127.0.0.1 (port 0), prints what the pages report ("REPORT <name> <json>") and what
// it observes itself, one line each, on stdout.
//
//   probe invoke          page calls: answers, refusals, unkeyed calls; ends when its last window closes
//   probe close           deferred close and re-opening a label once its window is gone
//   probe maximize        maximize/minimize state under a window manager
//   probe single <id>     single-instance hand-over (start it twice with the same id)
//   probe shortcut        a global shortcut: "<Alt>a" registered, reported when pressed
//   probe transparent     a centred, frameless, transparent window with a red square at its top left
//   probe setup-fails     a failing setup hook
//   probe twice-managed   a state type registered twice
//   probe late            an answer given after the engine has replaced its idle script context
//   probe bench-invoke    invoke round trips against bare message round trips in the same view
//   probe bench-start     start -> main page loaded (hidden) on the framework
//   probe bare-start      the same with a bare WebKitGTK window
//   probe bare-view <url> [<url>...]
//                         a bare WebKitGTK window showing <url> until stopped, and one more window
//                         for each further <url> in a view related to the first
#include "framework/app.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/single_instance.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace lumo::framework;
using lumo::Status;

namespace {

// Taken during static initialisation, so ms_since_start measures from about process start;
// bench-start and bare-start both print against this same zero.
const auto started = std::chrono::steady_clock::now();

// Server threads and the GTK thread both print, so the mutex keeps lines whole. The flush makes
// each line reach a reading pipe at once instead of waiting in the stdio buffer.
void say(const std::string& line) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// ---- a tiny HTTP server for the test pages

const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>probe</title></head><body>
<script>
const S = new URLSearchParams(location.search).get("s") || "";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function rep(name, value) {
  await fetch("/report", { method: "POST", body: name + " " + JSON.stringify(value) });
}
async function settle(p) { try { return { ok: await p }; } catch (e) { return { err: e }; } }
async function seen(name) {
  for (;;) { const r = await fetch("/seen?" + name); if ((await r.text()) === "1") return; await sleep(50); }
}
const L = window.__LUMO__;
async function main() {
  if (S === "main") {
    await rep("echo", await settle(L.core.invoke("echo", { b: 1, a: "ư" })));
    await rep("bytes", await settle(L.core.invoke("bytes", new Uint8Array([1, 2, 255]))));
    await rep("later", await settle(L.core.invoke("later")));
    await rep("failing", await settle(L.core.invoke("failing")));
    await rep("failing-odd", await settle(L.core.invoke("failing_odd")));
    await rep("dropped", await settle(L.core.invoke("drop")));
    const values = await settle(L.core.invoke("values"));
    await rep("values", values);
    const v = values.ok || [];
    await rep("values-kinds", [Object.is(v[4], -0), Object.getPrototypeOf(v[14]) === Object.prototype,
      Object.keys(v[14] || {}), Array.isArray(v[15]), (v[12] || "").length]);
    await rep("missing", await settle(L.core.invoke("nope")));
    await rep("opener", await settle(L.opener.openAddress("http://127.0.0.1:9/")));
    await rep("shortcut", await settle(L.globalShortcut.register("Alt+A")));
    await rep("title", await settle(L.core.invoke("plugin:window|title")));
    await rep("size", await settle(L.core.invoke("plugin:window|inner_size")));
    await rep("notgranted", await settle(L.core.invoke("plugin:window|set_title", { value: "x" })));
    const frame = document.createElement("iframe");
    frame.src = "/frame.html";
    document.body.appendChild(frame);
    await rep("channel", typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumo));
    await seen("frame");
    await L.core.invoke("open", { label: "splashscreen", url: location.origin + "/page.html?s=refused" });
    await seen("refused");
    const foreign = location.origin.replace("127.0.0.1", "localhost") + "/page.html?s=foreign";
    await L.core.invoke("open", { label: "gift-setting-detached", url: foreign });
    await seen("foreign");
    await L.core.invoke("navigate", { label: "gift-setting-detached", url: location.origin + "/slow.html?s=granted" });
    await seen("granted");
    await L.core.invoke("close", { label: "splashscreen" });
    await L.core.invoke("close", { label: "gift-setting-detached" });
    await rep("main-closing", true);
    await L.core.invoke("plugin:window|close");
  } else if (S === "refused") {
    await rep("refused", await settle(L.core.invoke("echo", { x: 1 })));
  } else if (S === "foreign") {
    await rep("foreign", await settle(L.core.invoke("echo", { x: 2 })));
    // The main page now has this window sent to a granted page that answers slowly: until that
    // page commits, this one is still foreign and must stay refused.
    for (;;) {
      const r = await settle(L.core.invoke("echo", { x: 4 }));
      navigator.sendBeacon("/report", (r.ok ? "leaked " : "leaving ") + JSON.stringify(r));
      await sleep(20);
    }
  } else if (S === "granted") {
    await rep("granted", await settle(L.core.invoke("echo", { x: 3 })));
  } else if (S === "late") {
    // One call held for 14 s, and no other message for 12 s: the engine drops its idle script
    // context meanwhile. Then calls in flight on the new context while the held one is answered.
    const held = settle(L.core.invoke("hold", { ms: 14000 }));
    await sleep(12000);
    let n = 0, wrong = 0;
    const until = Date.now() + 5000;
    const flood = async () => {
      while (Date.now() < until) {
        const t = "phiên " + n++;
        if ((await L.core.invoke("echo", { t })).t !== t) wrong++;
      }
    };
    await Promise.all([flood(), flood(), flood(), flood()]);
    await rep("held", await held);
    await rep("flood", { wrong, calls: n > 0 });
    await L.core.invoke("quit");
  } else if (S === "bench") {
    const N = 1000;
    const median = (a) => { a.sort((x, y) => x - y); return a[a.length >> 1]; };
    for (let i = 0; i < 50; i++) { await L.core.invoke("echo", { i }); await window.webkit.messageHandlers.bare.postMessage("x"); }
    // performance.now() is coarse in WebKit (about 1 ms), so time batches of 20 sequential calls and
    // take the median of the per-call means: 50 batches, 1,000 calls for each channel.
    const B = 20;
    async function timed(call) {
      const per = [];
      for (let b = 0; b < N / B; b++) {
        const t = performance.now();
        for (let i = 0; i < B; i++) await call(i);
        per.push((performance.now() - t) / B);
      }
      return per;
    }
    const inv = await timed((i) => L.core.invoke("echo", { i }));
    const bare = await timed((i) => window.webkit.messageHandlers.bare.postMessage(JSON.stringify({ i })));
    await rep("bench", { invoke_ms: median(inv), bare_ms: median(bare) });
    await L.core.invoke("quit");
  }
}
if (S) main().catch((e) => rep("page-error", String(e)));
</script></body></html>)HTML";

// Served from the same origin as the main page and loaded into an iframe by it. It calls echo from
// inside the frame and posts the outcome as a "frame" report, which the main page waits for
// through /seen.
const char* kFrame = R"HTML(<!doctype html><script>
window.__LUMO__.core.invoke("echo", { from: "frame" }).then(
  (v) => fetch("/report", { method: "POST", body: "frame " + JSON.stringify({ ok: v }) }),
  (e) => fetch("/report", { method: "POST", body: "frame " + JSON.stringify({ err: e }) }));
</script>)HTML";

// Serves pages from a loopback listener on a port the kernel picks. Each connection gets its own
// detached thread, carries one request and is closed after the answer. It remembers the first word
// of every report so that pages can poll for it.
class PageServer {
 public:
  // Binding to port 0 leaves the choice of port to the kernel, and getsockname reads back the port
  // it chose. The accept thread captures this, and each scenario declares its server before the
  // Builder and runs b.run within the server's lifetime.
  PageServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Accept errors are skipped and the loop never ends; the detached thread lives until the process
  // exits.
  void serve() {
    while (true) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([this, c] { handle(c); }).detach();
    }
  }
  // Reads until the blank line that ends the headers, then reads more until Content-Length bytes
  // of body have arrived. For "content-length: 12" it reads until req.size() >= head_end + 4 + 12.
  // A peer that closes early just leaves a shorter body.
  void handle(int c) {
    std::string req;
    char buf[8192];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return void(close(c));
      req.append(buf, static_cast<std::size_t>(n));
      head_end = req.find("\r\n\r\n");
    }
    std::size_t length = 0;
    std::string lower = req.substr(0, head_end);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The headers are lowercased in a copy so that any spelling of the name matches. The 15
    // skipped characters are "content-length:", and stoul skips the spaces after it.
    if (auto p = lower.find("content-length:"); p != std::string::npos) length = std::stoul(lower.substr(p + 15));
    while (req.size() < head_end + 4 + length) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::string body = req.substr(head_end + 4);
    // For "GET /seen?frame HTTP/1.1" this gives method GET, target "/seen?frame", path "/seen" and
    // query "frame"; without '?' the query is empty.
    std::string first = req.substr(0, req.find("\r\n"));
    std::string method = first.substr(0, first.find(' '));
    std::string target = first.substr(first.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    std::string path = target.substr(0, target.find('?'));
    std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);

    std::string out, type = "text/plain";
    // A report body reads "<name> <json>". Its whole text goes to stdout, and the name before the
    // first space is recorded for /seen.
    if (method == "POST" && path == "/report") {
      say("REPORT " + body);
      std::lock_guard lock(mutex_);
      seen_.insert(body.substr(0, body.find(' ')));
    } else if (path == "/seen") {
      std::lock_guard lock(mutex_);
      // The page's seen() polls this every 50 ms until it gets "1", which is how it waits for a
      // report sent by another window.
      out = seen_.contains(query) ? "1" : "0";
    } else if (path == "/page.html" || path == "/slow.html") {
      // The delay keeps the navigation to the granted page uncommitted for 1.5 s, so the foreign
      // page's calling loop keeps running from the old document meanwhile.
      if (path == "/slow.html") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      out = kPage;
      type = "text/html; charset=utf-8";
    } else if (path == "/frame.html") {
      out = kFrame;
      type = "text/html; charset=utf-8";
    } else {
      out = "<!doctype html><title>blank</title>";
      type = "text/html";
    }
    // Content-Length and Connection: close tell the engine where the body ends. no-store makes
    // every load fetch again instead of reusing an earlier copy of the page.
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nCache-Control: no-store\r\nContent-Length: " +
                       std::to_string(out.size()) + "\r\nConnection: close\r\n\r\n" + out;
    send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  // Guards seen_, which report and /seen handlers touch from different threads.
  std::mutex mutex_;
  std::set<std::string> seen_;
};

Context make_context(const std::string& main_url, const std::string& identifier = "com.example.lumoprobe") {
  Context c;
  c.product_name = "Probe";
  c.version = "11.0.0";
  c.identifier = identifier;
  c.main_page_url = main_url;
  Capability cap;
  cap.identifier = "main";
  cap.windows = {"main", "gift-setting-detached", "tts-chat-detached"};
  cap.local_pages = true;
  cap.remote_patterns = {"https://site-one.test/*"};
  cap.commands = {"plugin:window|close",           "plugin:window|title",        "plugin:window|inner_size",
                  "plugin:window|toggle_maximize", "plugin:window|is_maximized", "plugin:opener|open_address"};
  c.capabilities.push_back(cap);
  return c;
}

// Every window is 400x300 and titled "probe <label>". find_view depends on that title, and the
// maximize scenario waits for this size to return.
WindowConfig window(const std::string& label, WindowUrl url, bool visible = true) {
  WindowConfig w;
  w.label = label;
  w.url = std::move(url);
  w.title = "probe " + label;
  w.width = 400;
  w.height = 300;
  w.visible = visible;
  return w;
}

// Walks all GTK toplevels and keeps the last one whose title matches and whose single child is a
// web view, or null if none does. Only the list is freed, not the windows in it.
WebKitWebView* find_view(const std::string& title) {
  GList* tops = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* l = tops; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (t && title == t && child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(tops);
  return found;
}

// Turns a Status into "ok" or "error: <message>" for a report line.
std::string text_of(const Status& s) { return s ? "ok" : "error: " + s.error(); }

// ---- scenarios

int run_invoke() {
  PageServer server;
  Builder b;
  // The handler returns true for a command it has taken and false otherwise, so an unknown name
  // such as "nope" is left to the framework and reported by the page as "missing".
  b.invoke_handler([](InvokeCall call) {
    auto& app = *call.app;
    if (call.command == "echo") {
      // std::get throws if the payload is not JSON; the page always sends an object to echo.
      call.responder->resolve(std::get<Json>(call.payload));
    } else if (call.command == "bytes") {
      auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload);
      Json out = Json::array();
      if (bytes)
        for (auto v : *bytes) out.push_back(v);
      call.responder->resolve(out);
    } else if (call.command == "later") {
      // The responder is copied into the thread and answered 30 ms later, off the GTK thread.
      std::thread([r = call.responder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        r->resolve("from another thread");
      }).detach();
    } else if (call.command == "failing") {
      call.responder->reject("lỗi: thử");
    } else if (call.command == "failing_odd") {
      // The length is given explicitly because the literal holds a NUL. The eight characters are
      // a, NUL, b, byte 0xff, a space, and "q" in quotes.
      call.responder->reject(std::string("a\0b\xff \"q\"", 8));
    } else if (call.command == "drop") {
      // Dropping the responder without answering; what the page's promise settles to is reported
      // as "dropped".
      call.responder.reset();
    } else if (call.command == "values") {
      // Values whose page form is easy to get wrong: the page must see what JSON.parse of their
      // JSON gives.
      call.responder->resolve(Json::array({nullptr, true, false, 0, -0.0, 1.5, INT64_MAX, UINT64_MAX, NAN, INFINITY, "",
                                           "ư 🎉", std::string("a\0b", 3), "x\xffy",
                                           Json{{"__proto__", 1}, {"b", Json::array({1, Json{{"c", nullptr}}})}},
                                           Json::array(), Json::object()}));
    } else if (call.command == "open") {
      const Json& a = std::get<Json>(call.payload);
      // Opens an External window with the label and URL the page sent; build_window's error text
      // goes back to the page as the rejection.
      auto w = app.build_window(window(a["label"], {WindowUrl::Kind::External, a["url"]}));
      w ? call.responder->resolve(true) : call.responder->reject(w.error());
    } else if (call.command == "navigate") {
      const Json& a = std::get<Json>(call.payload);
      auto w = app.get_window(a["label"].get<std::string>());
      // The comma operator makes the return value true: the command counts as handled after
      // rejecting it.
      if (!w) return call.responder->reject("no such window"), true;
      auto s = w->navigate(a["url"].get<std::string>());
      s ? call.responder->resolve(true) : call.responder->reject(s.error());
    } else if (call.command == "close") {
      auto w = app.get_window(std::get<Json>(call.payload)["label"].get<std::string>());
      if (!w) return call.responder->reject("no such window"), true;
      auto s = w->close();
      s ? call.responder->resolve(true) : call.responder->reject(s.error());
    } else {
      return false;
    }
    return true;
  });
  b.setup([&](App& app) -> Status {
    // The setup hook's failure becomes the Status returned to run, so a window that cannot be
    // built stops the scenario.
    auto w = app.build_window(window("main", {WindowUrl::Kind::App, "index.html"}));
    if (!w) return lumo::fail(w.error());
    return {};
  });
  // The query s=main picks which branch of the test page's script runs.
  return b.run(make_context(server.base() + "/page.html?s=main"));
}

// Window "a" stays open the whole time, so closing "b" does not end the process. Each step's
// outcome is printed: closing b, whether the label still exists, rebuilding at once, and
// rebuilding once the window is gone.
int run_close() {
  Builder b;
  b.setup([](App& app) -> Status {
    if (auto w = app.build_window(window("a", {WindowUrl::Kind::CustomProtocol, "about:blank"})); !w) return lumo::fail(w.error());
    auto first = app.build_window(window("b", {WindowUrl::Kind::CustomProtocol, "about:blank"}));
    if (!first) return lumo::fail(first.error());
    // The pointer is kept after the close so the closed window's state can still be queried when
    // it is gone.
    WindowPtr old = *first;
    say("close " + text_of(old->close()));
    say("after-close exists=" + std::to_string(app.get_window("b") != nullptr) + " closed=" + std::to_string(old->is_closed()));
    auto again = app.build_window(window("b", {WindowUrl::Kind::CustomProtocol, "about:blank"}));
    say("rebuild-at-once " + (again ? std::string("ok") : again.error()));
    // Runs once b's window is really gone. By then the old handle should report closed and refuse
    // show, and the label "b" can be used again.
    app.when_window_gone("b", [&app, old] {
      say("gone closed=" + std::to_string(old->is_closed()) + " show=" + text_of(old->show()));
      auto w = app.build_window(window("b", {WindowUrl::Kind::CustomProtocol, "about:blank"}));
      say("rebuilt " + (w ? std::string("ok") : w.error()));
      say("windows " + std::to_string(app.windows().size()));
      // Close everything: the process ends with status 0 after the last one.
      for (auto& each : app.windows()) each->close();
    });
    return {};
  });
  return b.run(make_context("about:blank"));
}

// Calls done(true) once cond() holds, or done(false) after 30 s; checks every 50 ms.
void poll_until(std::function<bool()> cond, std::function<void(bool)> done) {
  // Owned by the GLib timeout and deleted when it stops. A budget of 600 checks at 50 ms each
  // makes 30 s.
  struct Poll {
    std::function<bool()> cond;
    std::function<void(bool)> done;
    int left = 600;
  };
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Poll*>(data);
        bool ok = p->cond();
        // A passing check ends at once with done(true). Failing checks count left down from 600;
        // the 600th failure brings it to 0 and ends with done(false).
        if (!ok && --p->left > 0) return G_SOURCE_CONTINUE;
        p->done(ok);
        delete p;
        return G_SOURCE_REMOVE;
      },
      new Poll{std::move(cond), std::move(done)});
}

// Builds the window `label` and calls `then` with it once the window manager has mapped it (GDK
// counts a window as withdrawn until then, and settles a maximize of a withdrawn window by itself).
Status when_mapped(App& app, const std::string& label, std::function<void(WindowPtr)> then) {
  // The view is found by its window title so that its GTK toplevel can be watched for the
  // withdrawn state.
  auto built = app.build_window(window(label, {WindowUrl::Kind::CustomProtocol, "about:blank"}));
  if (!built) return lumo::fail(built.error());
  WebKitWebView* view = find_view("probe " + label);
  if (!view) return lumo::fail("no view");
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  poll_until(
      [top] {
        GdkWindow* gdk = gtk_widget_get_window(top);
        return gdk && !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_WITHDRAWN);
      },
      [w = *built, then = std::move(then)](bool) { then(w); });
  return {};
}

int run_maximize() {
  Builder b;
  b.setup([](App& app) -> Status {
    // Each step starts only in the callback of the wait before it. The order is maximize, restore,
    // then the same with resizing off, then waiting for the original size, then minimizing; the
    // window is closed at the end.
    return when_mapped(app, "m", [](WindowPtr win) {
      win->maximize();
      win->wait_for_maximized(true, std::chrono::seconds(30), [win](bool now) {
        say("maximized " + std::to_string(now) + " " + std::to_string(*win->is_maximized()));
        win->unmaximize();
        win->wait_for_maximized(false, std::chrono::seconds(30), [win](bool now) {
          say("restored " + std::to_string(now));
          win->set_resizable(false);
          win->maximize();
          win->wait_for_maximized(true, std::chrono::seconds(30), [win](bool now) {
            say("fixed-maximized " + std::to_string(now) + " resizable=" + std::to_string(*win->is_resizable()));
            win->unmaximize();
            win->wait_for_maximized(false, std::chrono::seconds(30), [win](bool now) {
              say("fixed-restored " + std::to_string(now));
              // The window manager applies these when it gets to them: poll, do not guess a delay.
              poll_until([win] { return *win->inner_size() == std::pair<double, double>{400, 300}; }, [win](bool) {
                auto size = *win->inner_size();
                say("fixed-size " + std::to_string(int(size.first)) + "x" + std::to_string(int(size.second)));
                win->minimize();
                poll_until([win] { return *win->is_minimized(); }, [win](bool) {
                  say("minimized " + std::to_string(*win->is_minimized()));
                  win->unminimize();
                  win->close();
                });
              });
            });
          });
        });
      });
    });
  });
  return b.run(make_context("about:blank"));
}

// Two window commands in turn on one window: the first waits for a maximize that no window manager
// carries out, and the window is closed meanwhile. The second starts once the first has answered,
// which is while the window is being destroyed; it must find the window closed.
int run_close_while_waiting() {
  Builder b;
  b.setup([](App& app) -> Status {
    return when_mapped(app, "w", [&app](WindowPtr w) {
      // window_commands() runs its jobs one after another: a job ends only when it calls done, and
      // the next starts after that.
      app.window_commands().run([w](OrderedJobs::Done done) {
        (void)w->maximize();
        // A 60 s wait that a window manager never satisfies, so it is the close below that ends
        // it.
        w->wait_for_maximized(true, std::chrono::seconds(60), [done](bool now) {
          say("first " + std::to_string(now));
          done();
        });
      });
      app.window_commands().run([w](OrderedJobs::Done done) {
        // Once the window is closed this gives an error, whose text is printed instead of "open".
        auto now = w->is_maximized();
        say("second " + (now ? std::string("open") : now.error()));
        if (now) {
          (void)w->maximize();
          w->wait_for_maximized(true, std::chrono::milliseconds(300), [](bool) { say("second waited"); });
        }
        done();
      });
      // Called right after both jobs are queued, so the first job is still waiting when the close
      // starts.
      say("closing " + text_of(w->close()));
    });
  });
  return b.run(make_context("about:blank"));
}

// A close request while another window holds a GTK grab (as an open popup menu or a select list
// does): the window still goes.
int run_close_under_grab() {
  Builder b;
  b.setup([](App& app) -> Status {
    auto a = app.build_window(window("a", {WindowUrl::Kind::CustomProtocol, "about:blank"}));
    if (!a) return lumo::fail(a.error());
    auto other = app.build_window(window("b", {WindowUrl::Kind::CustomProtocol, "about:blank"}));
    if (!other) return lumo::fail(other.error());
    WebKitWebView* view = find_view("probe a");
    if (!view) return lumo::fail("no view");
    // The grab sits on window a's toplevel while window b is asked to close.
    GtkWidget* grabbing = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_grab_add(grabbing);
    say("close " + text_of((*other)->close()));
    // Shared so that the gone callback and the poll, both of which run after setup returns, see
    // the same flag.
    auto gone = std::make_shared<bool>(false);
    app.when_window_gone("b", [gone] {
      *gone = true;
      say("b gone");
    });
    poll_until([gone] { return *gone; }, [&app, grabbing, gone](bool) {
      if (!*gone) say("b still open");
      gtk_grab_remove(grabbing);
      // The grab is released before every window is closed; if b was still open it gets closed
      // here too.
      for (auto& each : app.windows()) (void)each->close();
    });
    return {};
  });
  return b.run(make_context("about:blank"));
}

int run_single(const std::string& id) {
  Builder b;
  // The hand-over callback prints the cwd and args it got, each arg in brackets: args {"a", "b c"}
  // gives "[a][b c]". It then ends this process with status 0.
  b.plugin(std::make_unique<SingleInstancePlugin>([](App& app, std::vector<std::string> args, std::string cwd) {
    std::string joined;
    for (auto& a : args) joined += "[" + a + "]";
    say("handover cwd=" + cwd + " args=" + joined);
    app.exit(0);
  }));
  b.setup([](App& app) -> Status {
    // The last argument false keeps the window hidden; the scenario only needs a running app to
    // receive a hand-over.
    auto w = app.build_window(window("main", {WindowUrl::Kind::CustomProtocol, "about:blank"}, false));
    if (!w) return lumo::fail(w.error());
    say("ready");
    return {};
  });
  // The given id becomes the Context identifier, so runs started with the same id share it.
  return b.run(make_context("about:blank", id));
}

int run_shortcut() {
  Builder b;
  // Prints the key code, the modifier bits as a number, and down or up, then exits with status 0
  // on the first event.
  auto plugin = std::make_unique<GlobalShortcutPlugin>([](App& app, const Hotkey& hotkey, ShortcutState state) {
    say("pressed " + hotkey.code + " " + std::to_string(hotkey.modifiers) +
        (state == ShortcutState::pressed ? " down" : " up"));
    app.exit(0);
  });
  b.plugin(std::move(plugin));
  b.setup([](App& app) -> Status {
    auto w = app.build_window(window("main", {WindowUrl::Kind::CustomProtocol, "about:blank"}, false));
    if (!w) return lumo::fail(w.error());
    GlobalShortcutPlugin* shortcuts = app.plugin<GlobalShortcutPlugin>();
    if (!shortcuts) return lumo::fail("no global-shortcut plugin");
    // Unregisters a hotkey never registered, registers and unregisters alt+B, then registers alt+A
    // twice; every outcome is printed. Only alt+A is left registered, for the press the test
    // makes.
    const Hotkey alt_a = *parse_hotkey("alt+KeyA"), alt_b = *parse_hotkey("alt+KeyB");
    say("unregister-unknown " + text_of(shortcuts->unregister_hotkeys({alt_b})));
    say("register-b " + text_of(shortcuts->register_hotkey(alt_b)));
    say("unregister-b " + text_of(shortcuts->unregister_hotkeys({alt_b})));
    std::string first = text_of(shortcuts->register_hotkey(alt_a));
    say("twice " + first + " " + text_of(shortcuts->register_hotkey(alt_a)));
    say("registered " + std::to_string(shortcuts->is_registered(alt_a)) + std::to_string(shortcuts->is_registered(alt_b)));
    return {};
  });
  return b.run(make_context("about:blank"));
}

int run_transparent() {
  Builder b;
  b.setup([](App& app) -> Status {
    // A data: URL page whose html and body are transparent, with one 100x100 red square at the top
    // left corner.
    WindowConfig c = window("main", {WindowUrl::Kind::External,
                                     "data:text/html,<html style='background:transparent'><body style='margin:0;"
                                     "background:transparent'><div style='width:100px;height:100px;background:red'>"
                                     "</div></body></html>"});
    c.transparent = true;
    c.decorations = false;
    c.center = true;
    // A fully transparent background colour, together with transparent = true, lets the desktop
    // show through everywhere the page paints nothing.
    c.background_color = Rgba{0, 0, 0, 0};
    auto w = app.build_window(c);
    if (!w) return lumo::fail(w.error());
    // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK.
    // "ready" is printed once the page finishes loading.
    g_signal_connect(find_view("probe main"), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                       if (e == WEBKIT_LOAD_FINISHED) say("ready");
                     }),
                     nullptr);
    return {};
  });
  return b.run(make_context("about:blank"));
}

int run_late() {
  PageServer server;
  Builder b;
  b.invoke_handler([](InvokeCall call) {
    if (call.command == "echo") {
      call.responder->resolve(std::get<Json>(call.payload));
    } else if (call.command == "hold") {
      // The delay is read from the payload on this thread before the worker starts; the page asks
      // for 14000 ms.
      std::thread([r = call.responder, ms = std::get<Json>(call.payload)["ms"].get<int>()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        r->resolve("giữ lâu");
      }).detach();
    } else if (call.command == "quit") {
      // The exit is requested before the answer is given; the page's quit call comes last in its
      // script.
      call.app->exit(0);
      call.responder->resolve(nullptr);
    } else {
      return false;
    }
    return true;
  });
  b.setup([](App& app) -> Status {
    auto w = app.build_window(window("main", {WindowUrl::Kind::App, ""}));
    return w ? Status{} : lumo::fail(w.error());
  });
  return b.run(make_context(server.base() + "/page.html?s=late"));
}

int run_bench_invoke() {
  PageServer server;
  Builder b;
  b.invoke_handler([](InvokeCall call) {
    if (call.command == "echo") call.responder->resolve(std::get<Json>(call.payload));
    else if (call.command == "quit") call.app->exit(0), call.responder->resolve(nullptr);
    else return false;
    return true;
  });
  b.setup([](App& app) -> Status {
    auto w = app.build_window(window("main", {WindowUrl::Kind::App, ""}));
    if (!w) return lumo::fail(w.error());
    // A bare message handler with replies beside the framework's, in the same web view.
    WebKitWebView* view = find_view("probe main");
    if (!view) return lumo::fail("no view");
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
    // Echoes the received value straight back as the reply. Returning TRUE tells WebKit that this
    // handler answers the message.
    g_signal_connect(ucm, "script-message-with-reply-received::bare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                       webkit_script_message_reply_return_value(reply, v);
                       return TRUE;
                     }),
                     nullptr);
    // Registered in the default script world (null world name), the same page context that calls
    // the framework's invoke.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
    return {};
  });
  return b.run(make_context(server.base() + "/page.html?s=bench"));
}

// Milliseconds since `started`, with a fractional part.
double ms_since_start() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

// The user data is used only as a flag: non-null quits the GTK main loop after the first finished
// load.
void on_loaded(WebKitWebView*, WebKitLoadEvent e, gpointer quit) {
  if (e == WEBKIT_LOAD_FINISHED) {
    say("loaded " + std::to_string(ms_since_start()));
    if (quit) gtk_main_quit();
  }
}

int run_bench_start(const std::string& url) {
  Builder b;
  // The window is hidden and its load-finished event quits the main loop, so the run measures
  // start-up to a loaded page.
  b.setup([url](App& app) -> Status {
    auto w = app.build_window(window("main", {WindowUrl::Kind::External, url}, false));
    if (!w) return lumo::fail(w.error());
    g_signal_connect(find_view("probe main"), "load-changed", G_CALLBACK(on_loaded), GINT_TO_POINTER(1));
    return {};
  });
  return b.run(make_context(url));
}

// A bare WebKitGTK window; with `quit_on_load` it ends once the page has loaded, otherwise it runs
// until it is stopped, with one more window for each of `more`, in views related to the first
// (one web process).
int run_bare_start(const std::string& url, bool quit_on_load = true, const std::vector<std::string>& more = {}) {
  // Settings with hardware acceleration off are given to the first view only; later views are
  // built as related to it and take their settings from it.
  gtk_init(nullptr, nullptr);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* first = nullptr;
  // Runs more.size() + 1 times: i = 0 loads url and i >= 1 loads more[i - 1]. "bare-view u1 u2 u3"
  // gives more = {u2, u3} and three windows.
  for (std::size_t i = 0; i <= more.size(); ++i) {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = first ? webkit_web_view_new_with_related_view(WEBKIT_WEB_VIEW(first))
                            : webkit_web_view_new_with_settings(settings);
    if (!first) first = view;
    gtk_container_add(GTK_CONTAINER(win), view);
    // The first window has the program's main window size and the others its benchmark pages'
    // detached size, so that both sides paint the same area.
    if (i == 0) gtk_window_set_default_size(GTK_WINDOW(win), 490, 880);
    else gtk_window_set_default_size(GTK_WINDOW(win), 400, 300);
    gtk_widget_show(view);
    // Only the first view reports its load. With quit_on_load that report ends the loop; otherwise
    // it only prints the time.
    if (i == 0) g_signal_connect(view, "load-changed", G_CALLBACK(on_loaded), quit_on_load ? GINT_TO_POINTER(1) : nullptr);
    // In bare-start the windows stay hidden, like the hidden framework window of bench-start.
    if (!quit_on_load) gtk_widget_show(win);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (i == 0 ? url : more[i - 1]).c_str());
  }
  gtk_main();
  return 0;
}

// An empty type used only as the state that twice-managed hands to manage twice.
struct Twice {};

}  // namespace

// Picks the scenario from argv[1]. Modes that need an argument (single, bare-view, bench-start,
// bare-start) fall through to the usage line when it is missing, which returns status 2.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "invoke") return run_invoke();
  if (mode == "close") return run_close();
  if (mode == "maximize") return run_maximize();
  if (mode == "close-while-waiting") return run_close_while_waiting();
  if (mode == "close-under-grab") return run_close_under_grab();
  if (mode == "single" && argc > 2) return run_single(argv[2]);
  if (mode == "shortcut") return run_shortcut();
  if (mode == "transparent") return run_transparent();
  if (mode == "late") return run_late();
  if (mode == "bench-invoke") return run_bench_invoke();
  if (mode == "bare-view" && argc > 2) return run_bare_start(argv[2], false, {argv + 3, argv + argc});
  if ((mode == "bench-start" || mode == "bare-start") && argc > 2)
    return mode == "bench-start" ? run_bench_start(argv[2]) : run_bare_start(argv[2]);
  if (mode == "setup-fails") {
    Builder b;
    b.setup([](App&) -> Status { return lumo::fail("missing main config"); });
    return b.run(make_context("about:blank"));
  }
  if (mode == "twice-managed") {
    Builder b;
    // The two manage calls are chained on one builder, and run is never called. The mode returns 0
    // only if both calls return normally.
    b.manage(std::make_shared<Twice>()).manage(std::make_shared<Twice>());
    return 0;
  }
  std::fprintf(stderr, "usage: probe <mode>\n");
  return 2;
}
