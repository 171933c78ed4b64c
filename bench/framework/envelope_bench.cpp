// The native side of one page call: the call's text read into a message, and its answer.
#include "framework/page_bridge.hpp"

#include <benchmark/benchmark.h>

namespace {

using lumo::framework::bridge_answer;
using lumo::framework::parse_bridge_message;

// A call with only a command and a key; DoNotOptimize keeps the parsed result from being
// discarded.
void BM_ParseCallWithoutArguments(benchmark::State& state) {
  const std::string text = R"({"cmd":"get_app_version","key":"0123456789abcdef0123456789abcdef"})";
  for (auto _ : state) benchmark::DoNotOptimize(parse_bridge_message(text));
}
BENCHMARK(BM_ParseCallWithoutArguments);

// The same call shape with a nested args object, so that the difference from the call without
// arguments shows what parsing the arguments costs.
void BM_ParseCallWithArguments(benchmark::State& state) {
  const std::string text =
      R"({"cmd":"obs_connect","args":{"ip":"127.0.0.1","port":4455,"password":"secret"},"key":"0123456789abcdef0123456789abcdef"})";
  for (auto _ : state) benchmark::DoNotOptimize(parse_bridge_message(text));
}
BENCHMARK(BM_ParseCallWithArguments);

void BM_AnswerText(benchmark::State& state) {
  // Built once outside the loop, so only building the answer is timed.
  const lumo::framework::Json value("11.0.0");
  for (auto _ : state) benchmark::DoNotOptimize(bridge_answer(true, value));
}
BENCHMARK(BM_AnswerText);

}  // namespace
