// Sustained page traffic in the real program: the main window and a detached window each keep
// several calls in flight for about a minute (asynchronous commands with Vietnamese answers,
// immediate ones, refused ones, and a status poller as a status screen runs one). Every call must
// be answered once with its own value, and the program must still run at the end.
#include "driven_program.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>

namespace {

using namespace std::chrono_literals;
using lumo::test::e2e::Json;
using lumo::test::e2e::poll;

constexpr int kSoakMs = 60000;
constexpr int kWorkers = 6;  // calls in flight at once per page, besides the poller

// The status after webcast_backup_clear_auth while no account was ever handed over.
const std::string kCleared =
    R"({"enabled":false,"online":false,"serverUrl":null,"userId":null,"username":null,"lastPollAt":null,)"
    R"("lastUploadAt":null,"lastJobId":null,"lastJobStatus":null,"lastZipBytes":null,)"
    R"("lastMessage":"Đã xóa phiên backup desktop.","lastError":null})";
// obs_get_status without saved settings (OBS is never connected here).
const std::string kObsOff = R"({"connected":false,"ip":"127.0.0.1","port":4455,"sessionDuration":0,"connectedSince":null})";

// The calls the pages make, each with its expected outcome: "ok" (the answer's exact JSON text),
// "err" (the exact rejection), "errStart" (the rejection's beginning) or "stats" (a RuntimeStats).
Json call_kinds() {
  auto ok = [](const char* cmd, Json args, std::string text) {
    return Json{{"cmd", cmd}, {"args", std::move(args)}, {"ok", std::move(text)}};
  };
  auto err = [](const char* cmd, Json args, std::string text, const char* key = "err") {
    return Json{{"cmd", cmd}, {"args", std::move(args)}, {key, std::move(text)}};
  };
  const Json none = Json::object();
  return Json::array({
      ok("webcast_backup_get_status", none, kCleared),
      ok("webcast_backup_clear_auth", none, kCleared),
      ok("obs_get_status", none, kObsOff),
      err("obs_get_scenes", none, "Chưa kết nối OBS. Hãy bấm CONNECT OBS trước."),
      err("obs_set_scene", {{"sceneName", " \t "}}, "Thiếu tên scene cần chuyển."),
      ok("get_app_version", none, R"("11.0.0")"),
      Json{{"cmd", "get_runtime_stats"}, {"args", none}, {"stats", true}},
      err("lệnh_không_có", none, "Command lệnh_không_có not found"),
      err("webcast_backup_sync_auth", none,
          "invalid args `serverUrl` for command `webcast_backup_sync_auth`: command webcast_backup_sync_auth "
          "missing required key serverUrl"),
      err("obs_set_scene", {{"sceneName", 5}}, "invalid args `sceneName` for command `obs_set_scene`: ", "errStart"),
  });
}

// The page's part: `kWorkers` loops that each start the next call of the table as soon as their
// last one is answered, and one poller of webcast_backup_get_status every 80 to 100 ms, until
// `ms` have passed; then it waits (at most 30 s) for the calls still out. Its result counts the
// calls, the answers, answers that came twice, calls never answered and the first wrong answers.
std::string soak_script(int ms, int workers) {
  return "const KINDS = " + call_kinds().dump() + ";\nconst MS = " + std::to_string(ms) +
         ", WORKERS = " + std::to_string(workers) + ";\n" + R"JS(
const until = Date.now() + MS;
const tally = {}, wrong = [], settledIds = new Set();
let started = 0, answered = 0, twice = 0, next = 0;
function verdict(k, out) {
  if ("ok" in k) return "ok" in out && JSON.stringify(out.ok) === k.ok;
  if ("err" in k) return out.err === k.err;
  if ("errStart" in k) return typeof out.err === "string" && out.err.startsWith(k.errStart);
  const v = out.ok;
  return v !== null && typeof v === "object" && JSON.stringify(Object.keys(v)) === '["cpuPercent","memoryPercent"]' &&
         [v.cpuPercent, v.memoryPercent].every((n) => typeof n === "number" && n >= 0 && n <= 100);
}
function one(index) {
  const k = KINDS[index], id = started++;
  tally[k.cmd] = (tally[k.cmd] || 0) + 1;
  const settle = (out) => {
    if (settledIds.has(id)) { twice++; return; }
    settledIds.add(id);
    answered++;
    if (!verdict(k, out) && wrong.length < 20) wrong.push(k.cmd + " " + JSON.stringify(k.args) + " -> " + JSON.stringify(out));
  };
  let p;
  try { p = invoke(k.cmd, k.args); } catch (e) { settle({ thrown: String(e) }); return Promise.resolve(); }
  return p.then((v) => settle({ ok: v === undefined ? null : v }), (e) => settle({ err: typeof e === "string" ? e : String(e) }));
}
async function worker() {
  while (Date.now() < until) await one(next++ % KINDS.length);
}
async function poller() {
  while (Date.now() < until) {
    await one(0);
    await new Promise((r) => setTimeout(r, 80 + Math.random() * 20));
  }
}
const loops = [poller()];
for (let i = 0; i < WORKERS; i++) loops.push(worker());
let drained = false;
await Promise.race([Promise.all(loops).then(() => { drained = true; }), new Promise((r) => setTimeout(r, MS + 30000))]);
return { started, answered, twice, unanswered: started - answered, drained, wrong, tally };
)JS";
}

struct SoakE2E : lumo::test::e2e::DrivenProgram {};

TEST_F(SoakE2E, PagesKeepingCallsInFlightGetEveryAnswerOnceAndTheProgramLives) {
  ASSERT_EQ(driver.call("main", "webcast_backup_clear_auth"), ok(Json::parse(kCleared)));
  ASSERT_EQ(driver.call("main", "open_detached_window",
                        {{"label", "global-chat-detached"}, {"url", page("side")}, {"title", "Side"},
                         {"width", 400}, {"height", 300}}),
            ok(true));
  ASSERT_FALSE(driver.wait_hello("side", kLong).empty()) << "the detached page never ran";

  // Both pages run at once; the wait ends early when the program is gone.
  std::atomic<bool> gone{false};
  const std::string script = soak_script(kSoakMs, kWorkers);
  const auto page_wait = std::chrono::milliseconds(kSoakMs) + 30s + kLong;
  auto soak = [&](const char* name) {
    return std::async(std::launch::async, [&, name] { return driver.run(name, script, page_wait, [&] { return gone.load(); }); });
  };
  auto main_run = soak("main"), side_run = soak("side");
  std::optional<int> ended;
  poll(
      [&] {
        if ((ended = app->wait(0ms))) gone = true;
        return ended || (main_run.wait_for(0s) == std::future_status::ready &&
                         side_run.wait_for(0s) == std::future_status::ready);
      },
      page_wait + 10s);
  gone = true;
  const Json results[] = {main_run.get(), side_run.get()};
  ASSERT_FALSE(ended) << "the program ended during the soak with status " << *ended;

  const char* names[] = {"main", "side"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(results[i].contains("ok")) << results[i].dump();
    const Json& r = results[i]["ok"];
    std::printf("soak %s: %d calls, %d answered, by command %s\n", names[i], r["started"].get<int>(),
                r["answered"].get<int>(), r["tally"].dump().c_str());
    RecordProperty(std::string(names[i]) + "_calls", r["started"].get<int>());
    EXPECT_EQ(r["wrong"], Json::array());
    EXPECT_EQ(r["twice"], 0);
    EXPECT_EQ(r["unanswered"], 0);
    EXPECT_EQ(r["drained"], true);
    // Every kind of call was made, several times over (this checks coverage, not speed).
    EXPECT_EQ(r["tally"].size(), call_kinds().size() - 1) << r["tally"].dump();  // obs_set_scene twice
    EXPECT_GE(r["started"].get<int>(), 3 * static_cast<int>(call_kinds().size()));
  }

  EXPECT_FALSE(app->wait(0ms)) << "the program ended after the soak";
  EXPECT_EQ(driver.call("main", "get_app_version"), ok("11.0.0"));
  EXPECT_EQ(driver.call("side", "obs_get_status"), ok(Json::parse(kObsOff)));
}

}  // namespace
