// The framework probe under a private X session: invoke round trips, and start -> page loaded.
#include "support/x11_session.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>

namespace {

using lumo::test::X11Session;
using namespace std::chrono_literals;

// One session shared by all the benchmarks here, created on first use without a window manager.
X11Session& session() {
  static X11Session x({.window_manager = false});  // stopped at exit
  return x;
}

// A page with some weight, written once into the session's folder.
std::string page_url() {
  static std::string url = [] {
    auto path = session().root() / "page.html";
    std::ofstream out(path);
    out << "<!doctype html><html><head><meta charset=utf-8><title>bench</title><style>";
    for (int i = 0; i < 200; ++i) out << ".c" << i << "{color:#" << (100000 + i) << "}";
    out << "</style></head><body>";
    for (int i = 0; i < 500; ++i) out << "<p class=c" << i % 200 << ">paragraph " << i << "</p>";
    out << "</body></html>";
    return "file://" + path.string();
  }();
  return url;
}

// One probe run per iteration, and only one iteration is registered. The probe measures both
// channels inside its page, so the time recorded is its invoke median, not the wall time of the
// run.
void BM_InvokeRoundTrip(benchmark::State& state) {
  if (!session().ok()) return state.SkipWithError(session().error().c_str());
  for (auto _ : state) {
    auto p = session().spawn({LUMO_FRAMEWORK_PROBE, "bench-invoke"});
    if (!p) return state.SkipWithError("cannot start the probe");
    auto line = p->wait_for_line("REPORT bench ", 120s);
    if (!line) return state.SkipWithError("no result from the page");
    // "REPORT bench " is 13 characters long, so the substring is the JSON object carrying
    // invoke_ms and bare_ms.
    auto j = nlohmann::json::parse(line->substr(13));
    double invoke = j["invoke_ms"], bare = j["bare_ms"];
    // Milliseconds to seconds, as SetIterationTime expects: 0.25 ms is recorded as 0.00025 s.
    state.SetIterationTime(invoke / 1000.0);
    state.counters["invoke_median_ms"] = invoke;
    state.counters["bare_post_message_median_ms"] = bare;
    // Lets the probe exit before the next iteration, so runs do not overlap.
    p->wait(30s);
  }
}
BENCHMARK(BM_InvokeRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Times the span from just before spawning until the probe prints a line starting with "loaded ",
// so process start is included. Any failure skips the whole benchmark.
void start_to_loaded(benchmark::State& state, const char* mode) {
  if (!session().ok()) return state.SkipWithError(session().error().c_str());
  std::string url = page_url();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto p = session().spawn({LUMO_FRAMEWORK_PROBE, mode, url});
    if (!p) return state.SkipWithError("cannot start the probe");
    if (!p->wait_for_line("loaded ", 120s)) return state.SkipWithError("the page did not load");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    p->wait(30s);
  }
}
// Framework: hidden main window, page bridge and data folders in place.
void BM_StartToMainPageLoaded(benchmark::State& state) { start_to_loaded(state, "bench-start"); }
// A bare WebKitGTK window loading the same page.
void BM_StartToPageLoadedBareWebKit(benchmark::State& state) { start_to_loaded(state, "bare-start"); }
BENCHMARK(BM_StartToMainPageLoaded)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToPageLoadedBareWebKit)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
