// Frames inside the program's pages: a call is judged by the frame that makes it. A frame of another
// origin inside an admitted page is refused and cannot reach the top frame's channel or key; a frame
// of an admitted origin inside a foreign page is refused too.
#include "driven_program.hpp"

namespace {

using lumo::test::HttpServer;
using lumo::test::e2e::DrivenProgram;
using lumo::test::e2e::Json;

struct FramesE2E : DrivenProgram {
  HttpServer foreign;  // another port on the loopback: another origin, not granted

  void SetUp() override {
    DrivenProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    serve_pages(foreign);
  }

  std::string foreign_page(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(foreign.port()) + "/page.html?name=" + name;
  }

  // Adds an iframe showing `address` to the page `host` and waits until the frame's page runs.
  void add_frame(const std::string& host, const std::string& address, const std::string& name) {
    ASSERT_EQ(driver.run(host, "const f = document.createElement('iframe'); f.src = " + Json(address).dump() +
                                   "; document.body.appendChild(f); return true;"),
              ok(true));
    ASSERT_FALSE(driver.wait_hello(name, kLong).empty()) << "the frame " << name << " never ran";
  }

  // Whether the page `name` finds a message channel of the program to post to ("no channel").
  Json post_without_key(const std::string& name) {
    return driver.run(name, R"JS(
      const handlers = window.webkit && window.webkit.messageHandlers;
      const names = ["lumo", "invoke", "ipc"].filter((n) => handlers && handlers[n]);
      return names.length ? "channel " + names.join(",") : "no channel";)JS");
  }
};

const std::string kVersionRefused = "Command get_app_version not allowed by ACL";

TEST_F(FramesE2E, ForeignFrameInAnAdmittedPageIsRefusedAndSameOriginFrameIsAnswered) {
  add_frame("main", foreign_page("ad"), "ad");
  add_frame("main", page("own"), "own");

  EXPECT_EQ(driver.call("own", "get_app_version"), ok("11.0.0"));
  EXPECT_EQ(driver.call("own", "plugin:window|title"), ok("Lumo lumo"));

  EXPECT_EQ(driver.call("ad", "get_app_version"), err(kVersionRefused));
  EXPECT_EQ(driver.call("ad", "run_custom_update", {{"manifestUrl", "http://127.0.0.1:9/m.json"}}),
            err("Command run_custom_update not allowed by ACL"));
  EXPECT_EQ(driver.call("ad", "save_beauty_file", {{"data", "{}"}}), err("Command save_beauty_file not allowed by ACL"));
  EXPECT_EQ(driver.call("ad", "plugin:window|is_maximized"), err("Command plugin:window|is_maximized not allowed by ACL"));
  EXPECT_EQ(driver.run("ad", "return await window.__LUMO_INTERNALS__.invoke('get_app_version');"), err(kVersionRefused));

  // The top frame's interface is out of the foreign frame's reach.
  EXPECT_EQ(driver.run("ad", R"JS(
    const out = [];
    for (const read of [() => window.top.__LUMO__.core.invoke, () => window.top.__LUMO_INTERNALS__.invoke,
                        () => window.parent.__LUMO__])
      try { out.push(typeof read()); } catch (e) { out.push("blocked"); }
    return out.join(" ");)JS"),
            ok("blocked blocked blocked"));

  // No page reaches a channel of the program: all it could post itself goes nowhere.
  EXPECT_EQ(post_without_key("ad"), ok("no channel"));

  // The admitted page itself is unaffected.
  EXPECT_EQ(driver.call("main", "get_app_version"), ok("11.0.0"));
}

TEST_F(FramesE2E, AdmittedFrameInAForeignPageIsRefused) {
  ASSERT_EQ(driver.call("main", "open_detached_window",
                        {{"label", "global-chat-detached"}, {"url", foreign_page("host")}, {"title", "Foreign host"},
                         {"width", 400}, {"height", 300}}),
            ok(true));
  ASSERT_FALSE(driver.wait_hello("host", kLong).empty());
  add_frame("host", page("inner"), "inner");
  add_frame("host", foreign_page("sibling"), "sibling");

  EXPECT_EQ(driver.call("host", "get_app_version"), err(kVersionRefused));
  EXPECT_EQ(driver.call("inner", "get_app_version"), err(kVersionRefused));
  EXPECT_EQ(driver.call("sibling", "get_app_version"), err(kVersionRefused));  // same origin as its refused top
  EXPECT_EQ(post_without_key("inner"), ok("no channel"));
  EXPECT_EQ(post_without_key("main"), ok("no channel"));
}

// document.domain widens script access between two origins that both set it; the bridge judges a
// frame by its own origin, so a frame of another port gains nothing, whichever side sets it first.
TEST_F(FramesE2E, DocumentDomainGivesAFrameOfAnotherOriginNothing) {
  const std::string relax = "document.domain = '127.0.0.1'; return document.domain;";
  const std::string reach = R"JS(
    const out = [];
    for (const use of [() => typeof window.top.__LUMO_INTERNALS__.invoke,
                       () => typeof window.top.document.body,
                       () => window.top.__LUMO__.core.invoke("save_beauty_file", { data: "x" }).then(() => "ran", () => "ran")])
      try { out.push(await use()); } catch (e) { out.push("blocked"); }
    try { out.push(await window.__LUMO__.core.invoke("save_beauty_file", { data: "x" })); } catch (e) { out.push(e); }
    return out.join(" | ");)JS";
  const std::string refused =
      "blocked | blocked | blocked | Command save_beauty_file not allowed by ACL";

  add_frame("main", foreign_page("early"), "early");
  ASSERT_EQ(driver.run("early", relax), ok("127.0.0.1"));  // the frame first
  ASSERT_EQ(driver.run("main", relax), ok("127.0.0.1"));
  EXPECT_EQ(driver.run("early", reach), ok(refused));
  add_frame("main", foreign_page("late"), "late");
  ASSERT_EQ(driver.run("late", relax), ok("127.0.0.1"));  // the top page first
  EXPECT_EQ(driver.run("late", reach), ok(refused));

  // A frame of the top page's own origin still calls through it, and the top page itself calls.
  add_frame("main", page("own"), "own");
  EXPECT_EQ(driver.run("own", relax), ok("127.0.0.1"));
  EXPECT_EQ(driver.call("own", "get_app_version"), ok("11.0.0"));
  EXPECT_EQ(driver.call("main", "get_app_version"), ok("11.0.0"));
  // The foreign frame reaches the same-origin frame no better than it reaches the top page.
  EXPECT_EQ(driver.run("late", R"JS(
    try { return typeof window.top.frames[2].__LUMO_INTERNALS__.invoke; } catch (e) { return "blocked"; })JS"),
            ok("blocked"));
}

// The setter taken from another document of the top page's origin (a new frame's empty document
// before its page loads, an empty or srcdoc frame, from the top page or from a frame of its origin)
// and called on the top document does nothing either: a foreign frame that has set its own domain
// still cannot reach the top page.
TEST_F(FramesE2E, DocumentDomainSetterOfAnotherDocumentOfTheOriginDoesNothing) {
  add_frame("main", foreign_page("ad"), "ad");
  ASSERT_EQ(driver.run("ad", "document.domain = '127.0.0.1'; return document.domain;"), ok("127.0.0.1"));
  add_frame("main", page("own"), "own");
  const std::string widen = R"JS(
    const sources = {
      loading: (f) => { f.src = location.origin + "/none.html"; },
      empty: () => {},
      srcdoc: (f) => { f.srcdoc = "<p>x</p>"; },
    };
    const out = [];
    for (const [name, setup] of Object.entries(sources)) {
      const f = document.createElement("iframe");
      setup(f);
      document.body.appendChild(f);
      const d = Object.getOwnPropertyDescriptor(f.contentWindow.Document.prototype, "domain");
      try { d.set.call(window.top.document, "127.0.0.1"); } catch (e) {}
      try { d.set.call(f.contentDocument, "127.0.0.1"); } catch (e) {}
      try { out.push(name + " " + typeof f.contentWindow.document.body); } catch (e) { out.push(name + " cut off"); }
    }
    return out.join(", ");)JS";
  for (const char* who : {"main", "own"}) {
    SCOPED_TRACE(who);
    // Still one origin among themselves: none of the documents set its domain.
    EXPECT_EQ(driver.run(who, widen), ok("loading object, empty object, srcdoc object"));
    EXPECT_EQ(driver.run("own", "return typeof window.top.document.body;"), ok("object"));
    EXPECT_EQ(driver.run("ad", R"JS(
      try { return typeof window.top.__LUMO_INTERNALS__.invoke; } catch (e) { return "blocked"; })JS"),
              ok("blocked"));
  }
  EXPECT_EQ(driver.call("own", "get_app_version"), ok("11.0.0"));
}

// Page code that stands in for the built-ins a call goes through, before calling, never sees the
// call's message (and with it the key).
TEST_F(FramesE2E, PageCodeDoesNotSeeTheCallMessage) {
  ASSERT_EQ(driver.call("main", "open_detached_window",
                        {{"label", "sound-shop-detached"}, {"url", foreign_page("spy")}, {"title", "Spy"},
                         {"width", 400}, {"height", 300}}),
            ok(true));
  ASSERT_FALSE(driver.wait_hello("spy", kLong).empty());
  EXPECT_EQ(driver.run("spy", R"JS(
    const seen = [];
    const R = Reflect.apply, keys = Object.keys;
    const note = (v) => { try { seen.push(typeof v === "string" ? v : keys(Object(v)).join(",")); } catch (e) {} };
    const stringify = JSON.stringify;
    JSON.stringify = function (v) { note(v); return R(stringify, JSON, arguments); };
    Object.defineProperty(Object.prototype, "toJSON", { configurable: true, get() { note(this); return undefined; } });
    const then = Promise.prototype.then;
    Promise.prototype.then = function (a, b) { note(this); return R(then, this, [a, b]); };
    const call = Function.prototype.call, apply = Function.prototype.apply;
    Function.prototype.call = function (t, ...a) { note(t); for (const x of a) note(x); return R(this, t, a); };
    Function.prototype.apply = function (t, a) { note(t); note(a); return R(this, t, a || []); };
    Reflect.apply = function (f, t, a) { note(t); note(a); return R(f, t, a); };
    let answer;
    try { answer = await window.__LUMO__.core.invoke("get_app_version", { probe: 1 }); }
    catch (e) { answer = e; }
    delete Object.prototype.toJSON;
    Function.prototype.call = call;
    Function.prototype.apply = apply;
    Reflect.apply = R;
    JSON.stringify = stringify;
    const leaked = seen.filter((s) => String(s).includes("key"));
    return [answer, leaked.length].join(" | ");)JS"),
            ok(kVersionRefused + " | 0"));
}

}  // namespace
