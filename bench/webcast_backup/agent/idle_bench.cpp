// Wake-ups of the idle program (no backup account handed over, a static main page) against a bare
// WebKitGTK window showing the same page: context switches of each main process, summed over its
// threads, while both sit side by side in one private X session for 60 seconds.
#include "e2e/e2e_support.hpp"
#include "support/http_server.hpp"
#include "support/x11_session.hpp"
#include "support/sample_stats.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using lumo::test::median;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumo::test::HttpReply;
using lumo::test::HttpServer;
using lumo::test::Process;
using lumo::test::X11Session;

// The length of the measured span after settling. The per-minute figures divide by the elapsed
// time actually measured, not by this constant.
constexpr auto kWindow = 60s;
constexpr int kSlices = 6;  // the window in six parts, for the spread
// The pause after both windows are up and the main page was asked for, so that switches from
// start-up work are not counted in the first sample.
constexpr auto kSettle = 5s;

// Both routes serve these same bytes, so the program and the bare window render an identical page.
const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>idle</title></head>"
    "<body><h1>Lumo lumo</h1><p>A static page.</p></body></html>";

// One task as seen in one sample: its name and its voluntary plus non-voluntary switches added
// into a single count.
struct Thread {
  std::string name;
  std::uint64_t switches = 0;
};

// Voluntary and non-voluntary context switches of every thread of `pid`, by thread id.
std::map<int, Thread> thread_switches(pid_t pid) {
  std::map<int, Thread> threads;
  std::error_code ec;
  // With the error code overload, a task folder that is gone yields no entries, so the result is
  // an empty map rather than an exception.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    Thread t;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // The name follows "Name:" after a tab; searching from position 5 skips that whitespace.
      if (line.starts_with("Name:")) t.name = line.substr(line.find_first_not_of(" \t", 5));
      // Both counters go into one sum: for example, 40 voluntary and 2 non-voluntary switches give
      // 42.
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        t.switches += std::stoull(line.substr(line.find(':') + 1));
    }
    // The key is the thread id taken from the task folder name, so two samples can be matched
    // thread by thread.
    threads[std::stoi(task.path().filename().string())] = t;
  }
  return threads;
}

// Switches between two samples: threads that began meanwhile count from 0; those that ended are
// lost (counted in `ended`).
std::uint64_t switches_between(const std::map<int, Thread>& before, const std::map<int, Thread>& after,
                               int* ended = nullptr) {
  std::uint64_t sum = 0;
  for (const auto& [tid, t] : after) {
    const auto it = before.find(tid);
    // The min makes a smaller later count add 0 instead of wrapping around: before 10 and after 25
    // adds 15, while before 50 and after 30 adds 0.
    sum += t.switches - (it == before.end() ? 0 : std::min(it->second.switches, t.switches));
  }
  if (ended) {
    *ended = 0;
    // An id present before and missing after counts as one ended thread.
    for (const auto& [tid, t] : before) *ended += after.contains(tid) ? 0 : 1;
  }
  return sum;
}

void BM_IdleWakeupsAgainstBareWebKitWindow(benchmark::State& state) {
  X11Session x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  HttpServer server;
  // The program asks for /test.html and the bare view is pointed at /idle.html, so the served-page
  // check below can tell the program's request apart.
  server.route("/test.html", HttpReply::text(200, kPage, "text/html; charset=utf-8"));
  server.route("/idle.html", HttpReply::text(200, kPage, "text/html; charset=utf-8"));

  for (auto _ : state) {
    // The program gets the server's port through its environment. The bare view gets its URL as an
    // argument.
    auto program = x.spawn({LUMO_TESTCONFIG_BIN},
                           {"LUMO_TEST_PORT=" + std::to_string(server.port()), "LUMO_TEST_SPLASH_DELAY_MS=300"});
    auto bare = x.spawn({LUMO_FRAMEWORK_PROBE, "bare-view", server.url("/idle.html")});
    if (!program || !bare) return state.SkipWithError("cannot start the programs");
    // The program's main window, then the bare view's "loaded" line, then the program's own page
    // request must all happen before measuring; any of them failing skips the benchmark.
    if (lumo::test::e2e::wait_for_main_after_splash(x, 120s).empty())
      return state.SkipWithError("the program's main window did not come up");
    if (!bare->wait_for_line("loaded ", 120s)) return state.SkipWithError("the bare window did not load");
    const bool page_served = lumo::test::e2e::poll(
        [&] {
          for (const auto& r : server.requests())
            if (r.target.starts_with("/test.html")) return true;
          return false;
        },
        120s);
    if (!page_served) return state.SkipWithError("the program never asked for its main page");
    std::this_thread::sleep_for(kSettle);  // start-up work dies down

    // Index 0 is the baseline sample; each loop pass appends one more, so each vector ends with
    // kSlices + 1 samples.
    std::vector<std::map<int, Thread>> ours = {thread_switches(program->pid())};
    std::vector<std::map<int, Thread>> theirs = {thread_switches(bare->pid())};
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 1; i <= kSlices; ++i) {
      // Slice i ends at t0 plus 10·i seconds with 60 s and 6 slices. Sleeping until that fixed
      // time keeps the time spent sampling from pushing later samples back.
      std::this_thread::sleep_until(t0 + kWindow * i / kSlices);
      ours.push_back(thread_switches(program->pid()));
      theirs.push_back(thread_switches(bare->pid()));
    }
    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60;
    state.SetIterationTime(minutes * 60);

    int ours_ended = 0, theirs_ended = 0;
    const double ours_total = static_cast<double>(switches_between(ours.front(), ours.back(), &ours_ended));
    const double theirs_total = static_cast<double>(switches_between(theirs.front(), theirs.back(), &theirs_ended));
    std::vector<double> ours_rate, theirs_rate;
    for (int i = 1; i <= kSlices; ++i) {
      // Per-slice switches scaled to a minute: with 6 slices of 60 s, 25 switches in one 10 s
      // slice give 25·6·60/60 = 150 per minute.
      ours_rate.push_back(static_cast<double>(switches_between(ours[i - 1], ours[i])) * kSlices * 60.0 /
                          std::chrono::duration<double>(kWindow).count());
      theirs_rate.push_back(static_cast<double>(switches_between(theirs[i - 1], theirs[i])) * kSlices * 60.0 /
                            std::chrono::duration<double>(kWindow).count());
    }
    // The floor of 1 keeps the ratio finite when the bare window shows no switches at all.
    const double ratio = ours_total / std::max(1.0, theirs_total);
    state.counters["program_per_min"] = ours_total / minutes;
    state.counters["bare_window_per_min"] = theirs_total / minutes;
    state.counters["ratio"] = ratio;

    std::printf("context switches of the main process over %.0f s (per minute; slices of %.0f s: median, min-max)\n",
                minutes * 60, std::chrono::duration<double>(kWindow).count() / kSlices);
    std::printf("  program      %6.1f /min   (slices %.0f, %.0f-%.0f), %zu threads, %d ended\n", ours_total / minutes,
                median(ours_rate), *std::min_element(ours_rate.begin(), ours_rate.end()),
                *std::max_element(ours_rate.begin(), ours_rate.end()), ours.back().size(), ours_ended);
    std::printf("  bare window  %6.1f /min   (slices %.0f, %.0f-%.0f), %zu threads, %d ended\n",
                theirs_total / minutes, median(theirs_rate), *std::min_element(theirs_rate.begin(), theirs_rate.end()),
                *std::max_element(theirs_rate.begin(), theirs_rate.end()), theirs.back().size(), theirs_ended);
    std::printf("  ratio program / bare window: %.2f\n", ratio);
    // Which threads of the program woke.
    std::vector<std::pair<std::uint64_t, std::string>> busiest;
    // Per-thread growth from the first to the last sample; a thread missing from the first sample
    // counts in full.
    for (const auto& [tid, t] : ours.back()) {
      const auto it = ours.front().find(tid);
      const std::uint64_t d = t.switches - (it == ours.front().end() ? 0 : it->second.switches);
      if (d > 0) busiest.emplace_back(d, t.name + " (" + std::to_string(tid) + ")");
    }
    // Sorting through reverse iterators orders by count descending, with equal counts ordered by
    // name descending.
    std::sort(busiest.rbegin(), busiest.rend());
    for (const auto& [d, name] : busiest) std::printf("    %5llu  %s\n", static_cast<unsigned long long>(d), name.c_str());
  }
}
// One run only, since each iteration takes over a minute. The manual time reported is the measured
// window.
BENCHMARK(BM_IdleWakeupsAgainstBareWebKitWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
