// The page bridge end to end: every call that a page's script makes is answered once, in the
// document that made it, whatever navigations, restores from the back/forward cache and reloads
// come between; texts with lone surrogates are read with U+FFFD in their place; refused calls
// leave nothing behind in the program.
#include "driven_program.hpp"
#include "support/scratch_folder.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using lumo::test::HttpServer;
using lumo::test::ScratchFolder;
using lumo::test::e2e::DrivenProgram;
using lumo::test::e2e::is_hidden_state;
using lumo::test::e2e::Json;
using lumo::test::e2e::poll;

const std::string kFffd = "\xef\xbf\xbd";

struct BridgeE2E : DrivenProgram {
  ScratchFolder appdata{"lumo-bridge-e2e"};
  HttpServer foreign;  // another port on the loopback: another origin, not granted

  void SetUp() override {
    ASSERT_FALSE(appdata.path.empty());
    fs::create_directories(loki());
    extra_env.push_back("APPDATA=" + appdata.path.string());
    DrivenProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    serve_pages(foreign);
  }

  fs::path loki() const { return appdata.path / "webcast_mate" / "loki"; }

  std::string beauty_file() const {
    std::ifstream in(loki() / "data.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string foreign_page(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(foreign.port()) + "/page.html?name=" + name;
  }

  void open_detached(const std::string& label, const std::string& address, const std::string& name) {
    ASSERT_EQ(driver.call("main", "open_detached_window",
                          {{"label", label}, {"url", address}, {"title", name}, {"width", 400}, {"height", 300}}),
              ok(true));
    ASSERT_FALSE(driver.wait_hello(name, kLong).empty()) << name << " never ran";
  }

  // Marks the page `from` as left, has it run `before` (page code) and go to `address`, a driven
  // page `name` that has not run before, and waits until that page runs.
  void go(const std::string& from, const std::string& address, const std::string& name,
          const std::string& before = "") {
    ASSERT_EQ(driver.run(from, "window.__left = true;" + before + "setTimeout(() => { location.href = " +
                                   Json(address).dump() + "; }, 0); return true;"),
              ok(true));
    ASSERT_FALSE(driver.wait_hello(name, kLong).empty()) << name << " never ran";
  }

  // The page `from` runs `before` and goes one step through its history ("back" or "forward") to
  // the page `to`, which must come back from the back/forward cache as it was left.
  void step(const std::string& from, const std::string& direction, const std::string& to,
            const std::string& before = "") {
    ASSERT_EQ(driver.run(from, "window.__left = true;" + before + "setTimeout(() => history." + direction +
                                   "(), 0); return true;"),
              ok(true));
    ASSERT_EQ(driver.run(to, "return window.__left === true;"), ok(true)) << to << " was loaded again";
  }

  long program_rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(app->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
  }
};

// Page code: starts `n` calls of `command` without waiting for them; their outcomes gather in
// window.__outcomes as "ok <value>" or "err <text>".
std::string start_calls(int n, const std::string& command, const std::string& args = "{}") {
  return "window.__outcomes = []; for (let i = 0; i < " + std::to_string(n) + "; i++) invoke(" + Json(command).dump() +
         ", " + args +
         ").then((v) => __outcomes.push('ok ' + JSON.stringify(v)), (e) => __outcomes.push('err ' + e));";
}

// Page code: waits until `n` outcomes are in, then gives how many there are and the distinct ones.
std::string gathered_outcomes(int n) {
  return "while (__outcomes.length < " + std::to_string(n) +
         ") await new Promise((r) => setTimeout(r, 20));"
         "return [__outcomes.length, [...new Set(__outcomes)].sort()];";
}

// A detached window shows a foreign page, an admitted one in the window's own web process, and
// a foreign one again; the pages go back and forward through the cache with calls in flight.
TEST_F(BridgeE2E, PagesRestoredFromTheCacheGetTheAnswersOfTheirOwnCallsOnly) {
  open_detached("global-chat-detached", foreign_page("start"), "start");
  go("start", page("admitted"), "admitted");
  ASSERT_EQ(driver.call("admitted", "save_beauty_file", {{"data", "{\"smooth\":3}"}}), ok(nullptr));
  ASSERT_EQ(driver.run("admitted", R"JS(
    const s = await invoke("webcast_backup_sync_auth",
                           { serverUrl: "http://127.0.0.1:9", overlayToken: "t", userId: 7, username: "Lan" });
    return s.username;)JS"),
            ok("Lan"));

  // The foreign page leaves with 300 calls in flight.
  go("admitted", foreign_page("foreign"), "foreign");
  step("foreign", "back", "admitted", start_calls(300, "read_beauty_file", "{ note: 'x' + i }"));
  EXPECT_EQ(driver.run("admitted", R"JS(
    const status = await invoke("webcast_backup_get_status");
    return [await invoke("read_beauty_file"), status.serverUrl, status.userId, status.username,
            await invoke("get_app_version")];)JS"),
            ok(Json::array({"{\"smooth\":3}", "http://127.0.0.1:9", 7, "Lan", "11.0.0"})));

  // The admitted page leaves with 300 calls in flight; the foreign page's calls were all its own.
  step("admitted", "forward", "foreign", start_calls(300, "read_beauty_file"));
  EXPECT_EQ(driver.run("foreign", gathered_outcomes(300)),
            ok(Json::array({300, Json::array({"err Command read_beauty_file not allowed by ACL"})})));
  EXPECT_EQ(driver.call("foreign", "webcast_backup_get_status"),
            err("Command webcast_backup_get_status not allowed by ACL"));

  // Back once more: the admitted page's calls made before it left were answered to it, once each.
  step("foreign", "back", "admitted");
  EXPECT_EQ(driver.run("admitted", gathered_outcomes(300)),
            ok(Json::array({300, Json::array({"ok \"{\\\"smooth\\\":3}\""})})));
  EXPECT_EQ(driver.run("admitted", "await new Promise((r) => setTimeout(r, 200)); return __outcomes.length;"), ok(300));

  // A reload starts a fresh document whose calls are answered too.
  ASSERT_EQ(driver.run("admitted", start_calls(50, "get_app_version") + "setTimeout(() => location.reload(), 0); return true;"),
            ok(true));
  EXPECT_TRUE(poll([&] { return driver.run("admitted", "return window.__left === undefined;", std::chrono::seconds(5)) == ok(true); },
                   kLong));
  EXPECT_EQ(driver.call("admitted", "get_app_version"), ok("11.0.0"));
}

// Main goes to another page of its own site and back: the restored page's calls are answered, and
// the window command it calls takes effect with its answer.
TEST_F(BridgeE2E, MainRestoredFromTheCacheIsAnswered) {
  go("main", page("next"), "next");
  EXPECT_EQ(driver.call("next", "get_app_version"), ok("11.0.0"));
  step("next", "back", "main");
  EXPECT_EQ(driver.call("main", "get_app_version"), ok("11.0.0"));
  step("main", "forward", "next");
  EXPECT_EQ(driver.call("next", "get_app_version"), ok("11.0.0"));
  step("next", "back", "main");
  EXPECT_EQ(driver.call("main", "win_minimize"), ok(nullptr));
  EXPECT_TRUE(poll([&] { return is_hidden_state(x, main_window); }, kLong));
  EXPECT_EQ(driver.call("main", "get_app_version"), ok("11.0.0"));
}

// A page's JSON.stringify writes a lone surrogate as its escape; the call is read with U+FFFD in
// its place and answered, from an admitted page and from a foreign one.
TEST_F(BridgeE2E, LoneSurrogatesReadAsReplacementCharacters) {
  const std::string calls = R"JS(
    const half = "Xin chào 😀".slice(0, 10);
    const out = async (p) => { try { return ["ok", await p]; } catch (e) { return ["err", e]; } };
    return [
      await out(invoke("get_app_version", { note: "x\ud83d" })),
      await out(invoke("save_beauty_file", { data: half })),
      await out(invoke("read_beauty_file")),
      (await out(invoke("obs_set_scene", { sceneName: "Cảnh \ude00" })))[0],
      await out(invoke("nope\ud83d")),
      await out(invoke("open_detached_window", { label: "tts-chat-detached", url: location.origin + "/page.html?name=t",
                                                 title: "T\ud83d", width: 300, height: 200 })),
    ];)JS";
  EXPECT_EQ(driver.run("main", calls),
            ok(Json::array({Json::array({"ok", "11.0.0"}), Json::array({"ok", nullptr}),
                            Json::array({"ok", "Xin chào " + kFffd}), "err",
                            Json::array({"err", "Command nope" + kFffd + " not found"}), Json::array({"ok", true})})));
  EXPECT_EQ(beauty_file(), "Xin chào " + kFffd);
  EXPECT_FALSE(wait_window("T" + kFffd).empty());

  open_detached("admin-coin-detached", foreign_page("foreign"), "foreign");
  auto refused = [](const std::string& command) { return Json::array({"err", "Command " + command + " not allowed by ACL"}); };
  EXPECT_EQ(driver.run("foreign", calls),
            ok(Json::array({refused("get_app_version"), refused("save_beauty_file"), refused("read_beauty_file"), "err",
                            refused("nope" + kFffd), refused("open_detached_window")})));
  EXPECT_EQ(beauty_file(), "Xin chào " + kFffd);
}

// A foreign page sends large calls that are refused; once it has gone, the program's memory is
// back near where it was (the calls are answered and nothing of them is kept).
TEST_F(BridgeE2E, LargeRefusedCallsLeaveNothingBehind) {
  open_detached("sound-shop-detached", foreign_page("big"), "big");
  EXPECT_EQ(driver.call("big", "get_app_version"), err("Command get_app_version not allowed by ACL"));
  const long before = program_rss_kib();
  ASSERT_GT(before, 0);
  EXPECT_EQ(driver.run("big", R"JS(
    const data = "x".repeat(10 << 20) + "\ud83d";
    const out = [];
    for (let i = 0; i < 20; i++) out.push(invoke("save_beauty_file", { data }).catch((e) => e));
    return [...new Set(await Promise.all(out))];)JS", 2 * kLong),
            ok(Json::array({"Command save_beauty_file not allowed by ACL"})));
  go("big", foreign_page("small"), "small");
  // 20 calls of 10 MB: held, they were 200 MB and more. A loose bound, well above what the
  // allocator may keep for reuse (AddressSanitizer also keeps up to 256 MB of freed memory).
#ifdef __SANITIZE_ADDRESS__
  constexpr long kAllocatorKeeps = 256 * 1024;
#else
  constexpr long kAllocatorKeeps = 0;
#endif
  long after = 0;
  EXPECT_TRUE(poll(
      [&] {
        after = program_rss_kib();
        return after < before + 150 * 1024 + kAllocatorKeeps;
      },
      kLong))
      << "RSS before " << before << " KiB, after " << after << " KiB";
  EXPECT_EQ(driver.call("small", "get_app_version"), err("Command get_app_version not allowed by ACL"));
  EXPECT_EQ(driver.call("main", "get_app_version"), ok("11.0.0"));
}

}  // namespace
