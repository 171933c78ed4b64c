// URL parses per second over the web-platform-tests inputs, and over addresses like the ones the app parses.
#include "common/url/url.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// One input from the web-platform-tests file with its optional base; a null `base` means the input
// is parsed on its own.
struct Case {
  std::string input;
  std::shared_ptr<lumo::url::Url> base;
};

// Reads and prepares the cases once, on first call, so that file reading and JSON parsing stay
// outside every timed loop. Entries that are not objects are skipped, and a non-string base leaves
// `base` null.
const std::vector<Case>& wpt_cases() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> out;
    std::ifstream in(std::string(LUMO_TESTDATA_DIR) + "/wpt-url/urltestdata.json");
    const auto data = nlohmann::json::parse(in);
    for (const auto& c : data) {
      if (!c.is_object()) continue;
      Case item{c["input"].get<std::string>(), nullptr};
      if (c.contains("base") && c["base"].is_string()) {
        auto base = lumo::url::parse(c["base"].get<std::string>());
        // A case whose base itself fails to parse is dropped entirely rather than timed without a
        // base.
        if (!base) continue;
        item.base = std::make_shared<lumo::url::Url>(std::move(*base));
      }
      out.push_back(std::move(item));
    }
    return out;
  }();
  return cases;
}

void BM_ParseWptInputs(benchmark::State& state) {
  const auto& cases = wpt_cases();
  for (auto _ : state) {
    for (const auto& c : cases) {
      // Inputs that are expected to fail are parsed and counted like the rest.
      auto url = lumo::url::parse(c.input, c.base.get());
      benchmark::DoNotOptimize(url);
    }
  }
  // Items are iterations times cases, so the reported rate is parses per second: 3 iterations over
  // 600 cases give 1800 items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cases.size()));
}
BENCHMARK(BM_ParseWptInputs);

void BM_ParseAppUrls(benchmark::State& state) {
  const std::vector<std::string> inputs = {
      "https://backup.example.com",
      "wss://backup.example.com/webcast-mate/0123456789abcdef",
      "https://updates.example.com/lumo/manifest.json",
      "https://cdn.example.com/releases/lumo-11.0.1-installer.msi?sig=abc123",
      "http://127.0.0.1:4455",
  };
  for (auto _ : state) {
    for (const auto& input : inputs) {
      auto url = lumo::url::parse(input);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(inputs.size()));
}
BENCHMARK(BM_ParseAppUrls);

void BM_ParseAndSerialize(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration both parses and serializes, so the time covers the two together.
    auto url = lumo::url::parse("https://User@Example.COM:8443/a/./b/../c?x=1#frag");
    std::string href = url->href();
    benchmark::DoNotOptimize(href);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndSerialize);

}  // namespace
