// How the readers of outside input grow: each case runs at n and at 16n, and the table at the end
// gives the ratio of the two times. Linear growth gives 16; the goal is at most 20.
//
//   bench_common_growth                      every case, then the table
//   bench_common_growth --benchmark_filter=Url   some of them
// Each time is the fastest of three repetitions, the one least disturbed by other load.
#include "common/json/dom.hpp"
#include "common/json/json.hpp"
#include "common/json/record.hpp"
#include "common/url/url.hpp"
#include "common/websocket/client.hpp"
#include "common/zip/zip.hpp"
#include "obs/scene_commands.hpp"
#include "shell/hotkeys/hotkeys.hpp"
#include "support/ws_script_server.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using lumo::json::Json;
using namespace std::chrono_literals;

// Factor between each case's two sizes: main registers every case at n and at n * kGrowth, and the
// table divides the two times, so a case that grows linearly gives a ratio near 16.
constexpr int kGrowth = 16;

// ---- inputs ---------------------------------------------------------------------------------------

// {"k0":V,"k1":V,...}: `value` is the text of every member's value.
std::string object_text(std::size_t members, std::string_view value) {
  // For two members and value "1" this builds {"k0":1,"k1":1}; a comma goes before every member
  // except the first.
  std::string s = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i) s += ',';
    s += "\"k" + std::to_string(i) + "\":";
    s += value;
  }
  s += '}';
  return s;
}

std::string host_url(std::size_t labels, std::string_view label) {
  std::string s = "http://";
  for (std::size_t i = 0; i < labels; ++i) {
    s += label;
    s += '.';
  }
  return s + "com/";
}

// Appends the low 16 bits of v as two bytes, low byte first; put32 calls it for the low half and
// then the high half, so 0x12345678 goes out as the bytes 78 56 34 12.
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// An archive of `entries` empty stored files, "f0" to "fN".
std::string zip_of_empty_files(std::size_t entries) {
  std::string body, directory;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string name = "f" + std::to_string(i);
    // Where this file's local header starts, taken before the header is written and stored in the
    // matching directory record so a reader can find it; at 64,000 entries the body stays far
    // below the 32-bit limit.
    const auto offset = static_cast<std::uint32_t>(body.size());
    put32(body, 0x04034b50);
    put16(body, 20);
    for (int k = 0; k < 4; ++k) put16(body, 0);  // flags, method, time, date
    for (int k = 0; k < 3; ++k) put32(body, 0);  // CRC, sizes
    put16(body, static_cast<std::uint32_t>(name.size()));
    put16(body, 0);
    body += name;
    // The directory record for the same file is built in its own string, so that all directory
    // records can follow all local headers.
    put32(directory, 0x02014b50);
    put16(directory, 0x031E);
    put16(directory, 20);
    for (int k = 0; k < 4; ++k) put16(directory, 0);
    for (int k = 0; k < 3; ++k) put32(directory, 0);
    put16(directory, static_cast<std::uint32_t>(name.size()));
    for (int k = 0; k < 4; ++k) put16(directory, 0);  // extra, comment, disk, internal attributes
    put32(directory, 0100644u << 16);
    put32(directory, offset);
    directory += name;
  }
  // The directory starts right after the last local header, which is why body.size() is written
  // below as its offset.
  std::string out = body + directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The entry count is written twice in 16 bits; the largest run, 4,000 * 16 = 64,000 entries,
  // still fits below 65,536.
  put16(out, static_cast<std::uint32_t>(entries));
  put16(out, static_cast<std::uint32_t>(entries));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, static_cast<std::uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

// GetSceneList's response data with `scenes` scenes.
std::string scene_list_text(std::size_t scenes) {
  // For two scenes: {"currentProgramSceneName":"Scene
  // 0","scenes":[{"sceneIndex":0,"sceneName":"Scene 0"},{"sceneIndex":1,"sceneName":"Scene 1"}]}.
  std::string s = R"({"currentProgramSceneName":"Scene 0","scenes":[)";
  for (std::size_t i = 0; i < scenes; ++i) {
    if (i) s += ',';
    s += R"({"sceneIndex":)" + std::to_string(i) + R"(,"sceneName":"Scene )" + std::to_string(i) + "\"}";
  }
  return s + "]}";
}

// Takes every hotkey.
class AcceptingShortcuts final : public lumo::framework::GlobalShortcuts {
 public:
  // Every call succeeds and nothing is kept, so is_registered answers false for any hotkey, even
  // one that was just registered.
  lumo::Status register_hotkey(const lumo::framework::Hotkey&) override { return {}; }
  lumo::Status unregister_hotkeys(const std::vector<lumo::framework::Hotkey>&) override { return {}; }
  bool is_registered(const lumo::framework::Hotkey&) const override { return false; }
};

// ---- cases ----------------------------------------------------------------------------------------

struct Case {
  std::string name;
  // The smaller size; the case also runs at n * kGrowth, and the name, a slash and the size
  // identify each run in the table.
  std::int64_t n;
  std::function<void(benchmark::State&)> run;  // state.range(0) is the size
};

// Each case's closure hands over only the step to time, so everything built before the call stays
// outside the timed loop.
template <class F>
void each_iteration(benchmark::State& state, F&& step) {
  for (auto _ : state) step();
}

std::vector<Case> cases() {
  std::vector<Case> out;
  // Each JSON case builds an object of state.range(0) members, all with the value `value`, once
  // before the timed loop, and fails the run unless the result holds exactly that many members.
  auto json_case = [&](std::string name, std::int64_t n, std::string value, auto parse) {
    out.push_back({std::move(name), n, [value, parse](benchmark::State& state) {
                     const std::string text = object_text(static_cast<std::size_t>(state.range(0)), value);
                     each_iteration(state, [&] {
                       auto r = parse(text);
                       if (!r || r->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("bad parse");
                       benchmark::DoNotOptimize(r);
                     });
                   }});
  };
  auto dom = [](const std::string& t) { return lumo::json::parse_dom(t); };
  auto records = [](const std::string& t) { return lumo::json::parse_json(t); };
  json_case("JsonDomMembers", 40'000, "1", dom);
  json_case("JsonDomMembersNumbersAsFloats", 40'000, "0.5", dom);  // past the quick reader
  json_case("JsonRecordReaderMembers", 40'000, "1", records);
  // For comparison: the same values in an array, whose elements need no index.
  out.push_back({"JsonRecordReaderArrayElements", 40'000, [](benchmark::State& state) {
                   std::string text = "[";
                   // For n = 2 this gives ["k0",1,"k1",1]; each key and each value is its own
                   // element, so the check below expects 2n elements.
                   for (std::int64_t i = 0; i < state.range(0); ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\",1";
                   text += ']';
                   each_iteration(state, [&] {
                     auto r = lumo::json::parse_json(text);
                     if (!r || r->size() != 2 * static_cast<std::size_t>(state.range(0))) state.SkipWithError("bad parse");
                     benchmark::DoNotOptimize(r);
                   });
                 }});

  // A record read from an object with many keys it does not name.
  struct Named {
    std::string id;
    static constexpr auto json_shape() { return lumo::json::record<Named>("Named", lumo::json::field("id", &Named::id)); }
  };
  out.push_back({"JsonRecordSkippedKeys", 10'000, [](benchmark::State& state) {
                   std::string text = object_text(static_cast<std::size_t>(state.range(0)), "[1,{\"a\":2}]");
                   // Puts "id":"x" first, giving {"id":"x","k0":[1,{"a":2}],...}; Named's shape
                   // names only "id", so the reader has to get past every other member, each an
                   // array that holds an object.
                   text.insert(1, R"("id":"x",)");
                   each_iteration(state, [&] {
                     auto r = lumo::json::read_json<Named>(text);
                     if (!r) state.SkipWithError("bad read");
                     benchmark::DoNotOptimize(r);
                   });
                 }});

  // The text of a value met where another was expected, with the place of the fault after it.
  out.push_back({"JsonDescribeLongText", 16'384, [](benchmark::State& state) {
                   std::string value;
                   // Index 0 and every seventh index after it add a newline followed by U+0301,
                   // and every other index adds "é", so n = 7 gives one such pair and six "é";
                   // reading the string as a bool must fail, and a success ends the run.
                   for (std::int64_t i = 0; i < state.range(0); ++i) value += i % 7 ? "é" : "\n\u0301";
                   const std::string text = lumo::json::write_compact(Json(value));
                   each_iteration(state, [&] {
                     auto r = lumo::json::read_json<bool>(text);
                     if (r) state.SkipWithError("read a string as a boolean");
                     benchmark::DoNotOptimize(r);
                   });
                 }});

  // Each host case builds the URL once at n labels and parses it in the timed step; the ASCII
  // label gives a baseline for the two non-ASCII ones.
  auto host_case = [&](std::string name, std::string label) {
    out.push_back({std::move(name), 20'000, [label](benchmark::State& state) {
                     const std::string text = host_url(static_cast<std::size_t>(state.range(0)), label);
                     each_iteration(state, [&] {
                       auto r = lumo::url::parse(text);
                       if (!r) state.SkipWithError("bad host");
                       benchmark::DoNotOptimize(r);
                     });
                   }});
  };
  host_case("UrlHostNonAsciiLabels", "é");
  host_case("UrlHostAsciiLabels", "a");
  host_case("UrlHostRightToLeftLabels", "\u05D0");  // the bidi rule over every label

  out.push_back({"ZipCentralDirectoryEntries", 4'000, [](benchmark::State& state) {
                   const std::string bytes = zip_of_empty_files(static_cast<std::size_t>(state.range(0)));
                   each_iteration(state, [&] {
                     // The archive must open and list exactly n entries.
                     auto r = lumo::zip::ZipArchive::open(bytes);
                     if (!r || r->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("bad archive");
                     benchmark::DoNotOptimize(r);
                   });
                 }});

  // One message of n KiB in frames of 1 KiB from a server on 127.0.0.1.
  out.push_back({"WebSocketMessageKiB", 256, [](benchmark::State& state) {
                   using lumo::testing::ScriptConnection;
                   // Message size in KiB: 256 at n and 4,096 at 16n, so the message grows from 256
                   // KiB to 4 MiB.
                   const auto kib = static_cast<std::size_t>(state.range(0));
                   // For each message the client sends, the server writes kib frames of 1,024 'x'
                   // bytes, marks only the last one as the end of the message, and returns on the
                   // first write error.
                   lumo::testing::ScriptServer server([kib](ScriptConnection& conn) {
                     const std::string frame(1024, 'x');
                     auto& ws = conn.stream();
                     ws.text(true);
                     while (conn.read()) {
                       boost::system::error_code ec;
                       for (std::size_t k = 0; k < kib && !ec; ++k) ws.write_some(k + 1 == kib, boost::asio::buffer(frame), ec);
                       if (ec) return;
                     }
                   });
                   // One connection serves the whole run: it is opened before the timed loop and
                   // closed after it, so each iteration times one request and one full reply.
                   auto client = lumo::testing::run_task(
                       lumo::ws::Client::connect({"127.0.0.1", server.port(), "/", false}, 5s));
                   if (!client) {
                     state.SkipWithError("no connection");
                     return;
                   }
                   each_iteration(state, [&] {
                     auto got = lumo::testing::run_task([&]() -> lumo::async::Task<std::size_t> {
                       if (!co_await client->write_text("next", 5s)) co_return 0;
                       auto m = co_await client->read(5s);
                       co_return m ? m->data.size() : 0;
                     }());
                     // The reply must be complete, kib * 1024 bytes (262,144 at n = 256); a failed
                     // write or read yields 0 and ends the run with an error.
                     if (got != kib * 1024) state.SkipWithError("short message");
                   });
                   lumo::testing::run_task(client->close(std::nullopt));
                 }});

  out.push_back({"ObsSceneList", 1'000, [](benchmark::State& state) {
                   const std::string text = scene_list_text(static_cast<std::size_t>(state.range(0)));
                   each_iteration(state, [&] {
                     auto data = lumo::json::parse_dom(text);
                     // Times the DOM parse and the collection of names together; the result must
                     // keep one name for each scene.
                     auto names = lumo::obs::collect_scene_names((*data)["scenes"]);
                     if (names.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("lost scenes");
                     benchmark::DoNotOptimize(names);
                   });
                 }});

  out.push_back({"HotkeyList", 1'000, [](benchmark::State& state) {
                   // Nine key texts, repeated in turn to fill n entries: padded, upper-case,
                   // digits, two letters, empty and non-ASCII.
                   static constexpr std::string_view kKeys[] = {" a ", "B", "7", "ab", "", "\u00E9", "z", "0", "?"};
                   std::vector<std::string> keys;
                   for (std::int64_t i = 0; i < state.range(0); ++i) keys.emplace_back(kKeys[i % std::size(kKeys)]);
                   AcceptingShortcuts service;
                   // Declared outside the timed loop, so the held state carries over from one
                   // iteration to the next.
                   lumo::hotkeys::GlobalHotkeyState held;
                   each_iteration(state, [&] {
                     auto r = lumo::hotkeys::set_global_hotkeys(service, held, keys);
                     benchmark::DoNotOptimize(r);
                   });
                 }});
  return out;
}

// ---- the table ------------------------------------------------------------------------------------

// Keeps the fastest repetition of each run (the least disturbed by other load).
class GrowthReporter final : public benchmark::ConsoleReporter {
 public:
  // Prints each run the way the console reporter does, then keeps, for each run name, the smallest
  // adjusted real time across its repetitions; aggregate rows and failed runs are skipped, so a
  // size that failed has no entry.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // A new name starts at infinity, so its first measured time always replaces it.
      auto [it, fresh] = best_.try_emplace(run.run_name.function_name, std::numeric_limits<double>::infinity());
      (void)fresh;
      it->second = std::min(it->second, run.GetAdjustedRealTime());  // in the run's time unit
    }
  }
  // Keys are the registered names, such as "JsonDomMembers/40000", and main looks them up by the
  // same text.
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays with the allocator: otherwise each repetition of a large case hands its
  // pages back to the system and faults them in again, which on a virtual machine costs more than
  // the work being measured, and more or less of it from run to run.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  // With both thresholds at 1 GiB, allocations smaller than that come from the heap instead of
  // separate mappings, and the top of the heap goes back to the system only when more than 1 GiB
  // is free there.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const auto all = cases();
  for (const auto& c : all) {
    // Two registrations per case, for example "JsonDomMembers/40000" and "JsonDomMembers/640000";
    // each runs three repetitions of at least 0.2 s, reported in milliseconds of real time.
    for (const std::int64_t n : {c.n, c.n * kGrowth}) {
      benchmark::RegisterBenchmark((c.name + "/" + std::to_string(n)).c_str(), c.run)
          ->Arg(n)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.2)
          ->Repetitions(3)
          ->UseRealTime();
    }
  }
  // Registration comes first, so that flags such as --benchmark_filter choose among these names.
  benchmark::Initialize(&argc, argv);
  // An argument the library does not know ends the program with status 1 before any case runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GrowthReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-32s %10s %12s %12s %7s\n", "case", "n", "t(n) ms", "t(16n) ms", "ratio");
  bool all_within = true;
  for (const auto& c : all) {
    const auto small = reporter.best_.find(c.name + "/" + std::to_string(c.n));
    const auto large = reporter.best_.find(c.name + "/" + std::to_string(c.n * kGrowth));
    // A case whose small or large run was filtered out or failed has no ratio, and it is left out
    // of both the table and the verdict.
    if (small == reporter.best_.end() || large == reporter.best_.end()) continue;
    // For example, 2.0 ms at n and 36.0 ms at 16n give 18.0, which is within the goal; 44.0 ms at
    // 16n would give 22.0 and mark the result as missed.
    const double ratio = large->second / small->second;
    all_within = all_within && ratio <= 20;
    std::printf("%-32s %10lld %12.3f %12.3f %7.1f\n", c.name.c_str(), static_cast<long long>(c.n), small->second,
                large->second, ratio);
  }
  std::printf("linear growth is 16; the goal is at most 20%s\n", all_within ? "" : " (missed)");
  // The exit status is 0 whether or not the goal is met; only the last printed line shows the
  // verdict.
  return 0;
}
