// Peak memory of the backup export with three large incompressible bitmaps: how far the process's
// resident high-water mark rises during one export, beside the largest file plus the archive.
#include "webcast_backup/export/export.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using lumo::backup::StudioStorePaths;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kFileBytes = 256 * kMiB;
constexpr int kFiles = 3;

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), or nullopt.
std::optional<std::uint64_t> status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

// Resets the high-water mark to the current resident size; false where the kernel refuses.
bool reset_high_water_mark() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::uint64_t max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

// Random bytes written in slices, so that making the files costs the process no memory.
void write_random_file(const fs::path& path, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> slice(4 * kMiB / sizeof(std::uint64_t));
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t written = 0; written < kFileBytes; written += slice.size() * sizeof(std::uint64_t)) {
    for (auto& word : slice) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    out.write(reinterpret_cast<const char*>(slice.data()), static_cast<std::streamsize>(slice.size() * 8));
  }
}

// A store whose current camera keeps three bitmaps: two named by its configuration, one by its item.
struct LargeStore {
  fs::path base;
  StudioStorePaths paths;

  LargeStore() {
    base = fs::temp_directory_path() / ("lumo_export_memory_bench_" + std::to_string(::getpid()));
    fs::remove_all(base);
    paths = lumo::backup::studio_store_paths(base);
    std::vector<std::string> quoted;
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = paths.bitmap_folder / ("large_" + std::to_string(i) + ".png");
      write_random_file(file, static_cast<std::uint64_t>(i) + 1);
      quoted.push_back("\"" + file.string() + "\"");
    }
    std::ofstream(paths.effect_store_file)
        << R"({"configs":{"cfg":{"safeArea":{"emptyBitmapFile":)" << quoted[0] << R"(,"actualBitmapFile":)"
        << quoted[1] << "}}}}";
    std::ofstream(paths.source_store_file)
        << R"({"currentScene":"s","sceneSource":{"s":{"data":{"cam":{"type":"camera","effectConfigId":"cfg",)"
        << R"("payload":{"effect1":{"safeArea":{"emptyBitmapFile":)" << quoted[2] << "}}}}}}}}";
  }
  ~LargeStore() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

void BM_ExportPeakMemory(benchmark::State& state) {
  LargeStore store;
  double growth_mib = 0, archive_mib = 0, seconds = 0;
  for (auto _ : state) {
    const bool reset = reset_high_water_mark();
    const std::uint64_t before = reset ? status_kib("VmRSS").value_or(0) : max_rss_kib();
    const auto t0 = std::chrono::steady_clock::now();
    auto zip = lumo::backup::collect_webcast_mate_state(store.paths);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t peak = reset ? status_kib("VmHWM").value_or(0) : max_rss_kib();
    if (!zip) return state.SkipWithError(("the export failed: " + zip.error()).c_str());
    growth_mib = static_cast<double>(peak - before) / 1024.0;
    archive_mib = static_cast<double>(zip->size()) / static_cast<double>(kMiB);
    state.SetIterationTime(seconds);
  }
  const double goal_mib = static_cast<double>(kFileBytes / kMiB) + archive_mib;
  state.counters["peak_growth_MiB"] = growth_mib;
  state.counters["largest_plus_archive_MiB"] = goal_mib;
  std::printf(
      "%d incompressible bitmaps of %zu MiB, archive %.0f MiB, %.1f s\n"
      "  peak memory growth %.0f MiB; largest file plus archive %.0f MiB (%.2fx)\n",
      kFiles, kFileBytes / kMiB, archive_mib, seconds, growth_mib, goal_mib, growth_mib / goal_mib);
}
BENCHMARK(BM_ExportPeakMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
