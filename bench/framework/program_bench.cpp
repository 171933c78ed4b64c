// The real program (test configuration) against a bare WebKitGTK view, side by side, under a
// private X session with its pages on a local server:
//   - a command round trip (get_app_version through admission and the dispatcher) against a bare
//     message-with-reply round trip in the same view, in interleaved batches, over several starts;
//   - process start -> the main page's `load` event against a bare window loading the same page,
//     quiet and with four busy loops running;
//   - memory (PSS of the process and its WebKit children) with one window open, and with main and
//     three detached windows of its site against the same four pages in related bare views.
// Only the ratios count; each is printed with its spread.
#include "support/http_server.hpp"
#include "support/x11_session.hpp"
#include "support/sample_stats.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using lumo::test::median;
using lumo::test::quantile;

using lumo::test::HttpReply;
using lumo::test::HttpRequest;
using lumo::test::HttpServer;
using lumo::test::Process;
using lumo::test::X11Session;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

X11Session& session() {
  static auto* x = new X11Session({.window_manager = false});
  return *x;
}

// The page: some weight; on `load` it tells the server, then asks it for a job. The job "invoke"
// times batches of 50 sequential calls of each channel, alternating which goes first.
std::string bench_page() {
  std::ostringstream out;
  out << "<!doctype html><html><head><meta charset=utf-8><title>bench</title><style>";
  for (int i = 0; i < 200; ++i) out << ".c" << i << "{color:#" << (100000 + i) << "}";
  out << "</style></head><body>";
  for (int i = 0; i < 500; ++i) out << "<p class=c" << i % 200 << ">paragraph " << i << "</p>";
  out << R"HTML(<script>
const DETACHED = ["global-chat-detached", "gift-manager-detached", "tts-chat-detached"];
addEventListener("load", async () => {
  // A detached window's copy of the page (?w=N) only says it has loaded.
  if (new URLSearchParams(location.search).has("w")) return fetch("/detached", { method: "POST", body: "" });
  await fetch("/loaded", { method: "POST", body: "" });
  let job;
  for (;;) {
    job = await (await fetch("/job", { cache: "no-store" })).text();
    if (job !== "wait") break;
    await new Promise((r) => setTimeout(r, 50));
  }
  if (job === "windows") {
    const opened = [];
    for (const [i, label] of DETACHED.entries())
      opened.push(await window.__LUMO__.core.invoke("open_detached_window",
        { label, url: location.origin + "/test.html?w=" + i, title: "Detached " + i, width: 400, height: 300 }));
    return fetch("/opened", { method: "POST", body: JSON.stringify(opened) });
  }
  if (!job.startsWith("[")) return;
  // Channels to compare; each batch is timed by the native clock: the bare handler answers "mark"
  // with its monotonic time in microseconds.
  const L = window.__LUMO__, bare = window.webkit.messageHandlers.bare;
  const callThen = Function.prototype.call.bind(Promise.prototype.then);
  function postFailed(e) { throw String(e); }
  const channels = {
    invoke: () => L.core.invoke("get_app_version"),
    bare: () => bare.postMessage("get_app_version"),
    // A fresh native string value, taken as it is and with one pass-through promise step.
    bare_value: () => bare.postMessage("value"),
    bare_value_step: () => callThen(bare.postMessage("value"), undefined, postFailed),
    // The call as a structured object instead of a text.
    bare_object: () => bare.postMessage({ cmd: "get_app_version", key: "0123456789abcdefghij", args: {} }),
  };
  const names = JSON.parse(job);
  const B = 50, R = 40;
  async function batch(fn) {
    const t0 = await bare.postMessage("mark");
    for (let i = 0; i < B; i++) await fn();
    return (await bare.postMessage("mark") - t0) / 1000 / B;
  }
  for (let i = 0; i < 4; i++) for (const n of names) await batch(channels[n]);
  const out = {};
  for (const n of names) out[n] = [];
  for (let i = 0; i < R; i++) {
    const order = i % 2 ? names : names.slice().reverse();
    for (const n of order) out[n].push(await batch(channels[n]));
  }
  out.check = await L.core.invoke("get_app_version");
  await fetch("/result", { method: "POST", body: JSON.stringify(out) });
});
</script></body></html>)HTML";
  return out.str();
}

// The local server and what the page told it.
struct Bench {
  HttpServer server;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> loaded_at;
  int detached_loaded = 0;  // detached copies of the page that have loaded
  std::optional<std::string> result;
  std::string job = "none";

  Bench() {
    std::string page = bench_page();
    server.route("/test.html", HttpReply::text(200, page, "text/html; charset=utf-8"));
    server.route("/loaded", [this](const HttpRequest&) {
      {
        std::lock_guard lock(mutex);
        loaded_at = Clock::now();
      }
      changed.notify_all();
      return HttpReply::text(204, "");
    });
    server.route("/detached", [this](const HttpRequest&) {
      {
        std::lock_guard lock(mutex);
        ++detached_loaded;
      }
      changed.notify_all();
      return HttpReply::text(204, "");
    });
    server.route("/opened", [this](const HttpRequest& r) {
      {
        std::lock_guard lock(mutex);
        result = r.body;
      }
      changed.notify_all();
      return HttpReply::text(204, "");
    });
    server.route("/job", [this](const HttpRequest&) {
      std::lock_guard lock(mutex);
      auto reply = HttpReply::text(200, job);
      reply.headers.emplace_back("Cache-Control", "no-store");
      return reply;
    });
    server.route("/result", [this](const HttpRequest& r) {
      {
        std::lock_guard lock(mutex);
        result = r.body;
      }
      changed.notify_all();
      return HttpReply::text(204, "");
    });
  }

  void reset(std::string next_job) {
    std::lock_guard lock(mutex);
    loaded_at.reset();
    detached_loaded = 0;
    result.reset();
    job = std::move(next_job);
  }
  void set_job(std::string next_job) {
    std::lock_guard lock(mutex);
    job = std::move(next_job);
  }
  std::optional<Clock::time_point> wait_loaded(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [&] { return loaded_at.has_value(); });
    return loaded_at;
  }
  bool wait_detached(int count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return detached_loaded >= count; });
  }
  std::optional<std::string> wait_result(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [&] { return result.has_value(); });
    return result;
  }

  std::string page() const { return server.url("/test.html"); }
  std::string detached_page(int i) const { return server.url("/test.html?w=" + std::to_string(i)); }
};

std::optional<Process> start_program(Bench& bench, bool with_bare_channel) {
  std::vector<std::string> env = {"LUMO_TEST_PORT=" + std::to_string(bench.server.port())};
  if (with_bare_channel) env.push_back(std::string("LD_PRELOAD=") + LUMO_BARE_CHANNEL_LIB);
  return session().spawn({LUMO_TESTCONFIG_BIN}, env);
}
// With `detached`, the bare program shows that many more copies of the page in views related to
// its first, sharing its web process.
std::optional<Process> start_bare(Bench& bench, int detached = 0) {
  std::vector<std::string> argv = {LUMO_FRAMEWORK_PROBE, "bare-view", bench.page()};
  for (int i = 0; i < detached; ++i) argv.push_back(bench.detached_page(i));
  return session().spawn(argv);
}

// Direct children of `pid` (the WebKit processes of a program).
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

bool alive(int pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Stops a program and waits until its WebKit processes have gone too, so that the next start
// does not share the CPU with them.
void stop(std::optional<Process>& p) {
  if (!p) return;
  auto kids = children_of(p->pid());
  p.reset();
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && std::any_of(kids.begin(), kids.end(), alive)) std::this_thread::sleep_for(10ms);
}

// PSS in KiB of `pid` and its children.
long pss_kib(int pid) {
  long total = 0;
  std::vector<int> pids = children_of(pid);
  pids.push_back(pid);
  for (int each : pids) {
    std::ifstream rollup("/proc/" + std::to_string(each) + "/smaps_rollup");
    std::string key;
    long value;
    std::string unit;
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> value >> unit;
        total += value;
        break;
      }
      std::getline(rollup, unit);
    }
  }
  return total;
}

bool splash_gone() { return session().find_windows("^Loading$", false).empty(); }

void wait_until(const std::function<bool()>& cond, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!cond() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
}

// Besides invoke and the bare round trip, bare messages that each add one part of such a call: a
// fresh answer made natively (taken as it is, and with the one promise step that turning the
// engine's Error rejections into plain error texts would take), and the call as an object.
void BM_ProgramInvokeAgainstBareMessage(benchmark::State& state) {
  if (!session().ok()) return state.SkipWithError(session().error().c_str());
  const std::vector<std::string> channels = {"invoke", "bare", "bare_value", "bare_value_step", "bare_object"};
  Bench bench;
  std::map<std::string, std::vector<double>> per_start, ms;  // ratio to "bare" per start; per-call times
  for (auto _ : state) {
    for (int start = 0; start < 7; ++start) {
      bench.reset("wait");
      auto p = start_program(bench, true);
      if (!p || !bench.wait_loaded(120s)) return state.SkipWithError("the main page did not load");
      // Time the calls once the splash has gone, as the program runs from then on.
      wait_until(splash_gone, 60s);
      bench.set_job(nlohmann::json(channels).dump());
      auto result = bench.wait_result(300s);
      stop(p);
      if (!result) return state.SkipWithError("no result from the page");
      auto j = nlohmann::json::parse(*result);
      if (j["check"] != "11.0.0") return state.SkipWithError("get_app_version gave another answer");
      std::vector<double> base = j["bare"];
      for (const auto& name : channels) {
        std::vector<double> t = j[name], ratios;
        for (std::size_t i = 0; i < t.size(); ++i) ratios.push_back(t[i] / base[i]);
        per_start[name].push_back(median(ratios));
        ms[name].insert(ms[name].end(), t.begin(), t.end());
      }
    }
    state.SetIterationTime(median(ms["invoke"]) / 1000.0);
  }
  for (const auto& name : channels) {
    const auto& r = per_start[name];
    state.counters[name + "_ms"] = median(ms[name]);
    if (name == "bare") continue;
    state.counters[name + "_ratio"] = median(r);
    state.counters[name + "_ratio_min"] = *std::min_element(r.begin(), r.end());
    state.counters[name + "_ratio_max"] = *std::max_element(r.begin(), r.end());
  }
}
BENCHMARK(BM_ProgramInvokeAgainstBareMessage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Threads that keep `count` cores busy while they live.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        volatile unsigned long spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Argument: the number of busy loops running beside both sides (0: a quiet machine).
void BM_ProgramStartToLoadAgainstBareView(benchmark::State& state) {
  if (!session().ok()) return state.SkipWithError(session().error().c_str());
  Bench bench;
  BusyLoops busy(static_cast<int>(state.range(0)));
  constexpr int kRounds = 24;
  std::vector<double> program_ms, bare_ms, ratios;
  auto time_one = [&](bool program) -> std::optional<double> {
    bench.reset("none");
    auto t0 = Clock::now();
    auto p = program ? start_program(bench, false) : start_bare(bench);
    if (!p) return std::nullopt;
    auto at = bench.wait_loaded(120s);
    stop(p);
    if (!at) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*at - t0).count();
  };
  for (auto _ : state) {
    // One start of each first: the data folders and caches are then in place for both.
    time_one(true);
    time_one(false);
    for (int round = 0; round < kRounds; ++round) {
      std::optional<double> a, b;
      if (round % 2) a = time_one(true), b = time_one(false);
      else b = time_one(false), a = time_one(true);
      if (!a || !b) return state.SkipWithError("a page did not load");
      program_ms.push_back(*a);
      bare_ms.push_back(*b);
      ratios.push_back(*a / *b);
    }
    state.SetIterationTime(median(program_ms) / 1000.0);
  }
  state.counters["ratio"] = median(program_ms) / median(bare_ms);
  state.counters["ratio_q1"] = quantile(ratios, 0.25);
  state.counters["ratio_q3"] = quantile(ratios, 0.75);
  state.counters["program_ms"] = median(program_ms);
  state.counters["bare_ms"] = median(bare_ms);
}
BENCHMARK(BM_ProgramStartToLoadAgainstBareView)
    ->ArgName("busy_loops")
    ->Arg(0)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Lets the processes settle, takes the last of a few samples of their PSS, then stops them.
double settled_pss_mib(std::optional<Process>& p) {
  long kib = 0;
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(500ms);
    kib = pss_kib(p->pid());
  }
  stop(p);
  return kib / 1024.0;
}

// The memory benchmarks' counters: the median of the paired ratios with their spread, and each
// side's median.
void report_memory(benchmark::State& state, const std::vector<double>& program_mib, const std::vector<double>& bare_mib) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < program_mib.size(); ++i) ratios.push_back(program_mib[i] / bare_mib[i]);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["program_MiB"] = median(program_mib);
  state.counters["bare_MiB"] = median(bare_mib);
}

void BM_ProgramMemoryAgainstBareView(benchmark::State& state) {
  if (!session().ok()) return state.SkipWithError(session().error().c_str());
  Bench bench;
  std::vector<double> program_mib, bare_mib;
  auto measure = [&](bool program) -> std::optional<double> {
    bench.reset("none");
    auto p = program ? start_program(bench, false) : start_bare(bench);
    if (!p || !bench.wait_loaded(120s)) return std::nullopt;
    if (program) wait_until(splash_gone, 60s);  // one window left
    return settled_pss_mib(p);
  };
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      auto a = measure(true), b = measure(false);
      if (!a || !b) return state.SkipWithError("a page did not load");
      program_mib.push_back(*a);
      bare_mib.push_back(*b);
    }
    state.SetIterationTime(1e-3);
  }
  report_memory(state, program_mib, bare_mib);
}
BENCHMARK(BM_ProgramMemoryAgainstBareView)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Main and three detached windows of main's site (opened by the main page once the splash has
// gone) against a bare program showing the same four pages, three of them in views related to the
// first.
void BM_ProgramMemoryWithDetachedWindowsAgainstBareRelatedViews(benchmark::State& state) {
  if (!session().ok()) return state.SkipWithError(session().error().c_str());
  constexpr int kDetached = 3;
  Bench bench;
  std::vector<double> program_mib, bare_mib;
  auto measure = [&](bool program) -> std::optional<double> {
    bench.reset(program ? "wait" : "none");
    auto p = program ? start_program(bench, false) : start_bare(bench, kDetached);
    if (!p || !bench.wait_loaded(120s)) return std::nullopt;
    if (program) {
      wait_until(splash_gone, 60s);
      bench.set_job("windows");
      auto opened = bench.wait_result(120s);
      if (!opened || *opened != "[true,true,true]") return std::nullopt;
    }
    if (!bench.wait_detached(kDetached, 120s)) return std::nullopt;
    return settled_pss_mib(p);
  };
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      std::optional<double> a, b;
      if (round % 2) a = measure(true), b = measure(false);
      else b = measure(false), a = measure(true);
      if (!a || !b) return state.SkipWithError("a page did not load or a window did not open");
      program_mib.push_back(*a);
      bare_mib.push_back(*b);
    }
    state.SetIterationTime(1e-3);
  }
  report_memory(state, program_mib, bare_mib);
}
BENCHMARK(BM_ProgramMemoryWithDetachedWindowsAgainstBareRelatedViews)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
