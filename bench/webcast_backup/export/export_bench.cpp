// The backup export of a studio store with four camera-sized PNG bitmaps, against `zip -6` and
// `zip -1` on the same files: interleaved rounds on the same disk, medians and spreads.
#include "support/sample_stats.hpp"
#include "webcast_backup/export/export.hpp"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using lumo::test::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lumo::backup::StudioStorePaths;

constexpr int kRounds = 7;

void put32be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32be(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  put32be(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A camera-frame-like RGBA picture as a real PNG (Sub filter): gradients, a checker of soft
// blocks, half-transparent areas and sensor noise. `level` is the PNG's own zlib level: 6 as most
// encoders write, 0 as fast savers write (the pixels stay compressible for the archive).
std::string camera_png(std::uint32_t seed, int kWidth, int kHeight, int level) {
  std::uint32_t state = seed * 2654435761u + 1;
  auto noise = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<int>(state % 25) - 12;
  };
  std::string raw;
  raw.reserve(static_cast<std::size_t>(kHeight) * (1 + kWidth * 4));
  for (int y = 0; y < kHeight; ++y) {
    raw += '\x01';  // Sub
    int prev[4] = {0, 0, 0, 0};
    for (int x = 0; x < kWidth; ++x) {
      const int px[4] = {
          ((x * 255 / kWidth) + (y / 64) * 16 + static_cast<int>(seed) * 40 + noise()) & 255,
          ((y * 255 / kHeight) + noise()) & 255,
          ((((x / 80) + (y / 80)) % 2) * 120 + 60 + noise()) & 255,
          ((x / 200 + y / 200) % 3) != 0 ? 255 : 128,
      };
      for (int c = 0; c < 4; ++c) {
        raw += static_cast<char>((px[c] - prev[c]) & 255);
        prev[c] = px[c];
      }
    }
  }
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), level);
  packed.resize(packed_size);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32be(header, kWidth);
  put32be(header, kHeight);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, adaptive filter, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A store whose current camera names four bitmaps: two by its configuration, one by its item,
// one by the actual-bitmap name pattern.
struct Store {
  fs::path base;
  StudioStorePaths paths;
  std::vector<std::string> names;
  std::vector<std::size_t> sizes;
  std::uint64_t bitmap_bytes = 0;

  Store() {
    base = fs::temp_directory_path() / ("lumo_export_bench_" + std::to_string(::getpid()));
    fs::remove_all(base);
    paths = lumo::backup::studio_store_paths(base);
    names = {"1280_720_empty_bitmap.png", "cfg_actual_bitmap.png", "item_empty.png", "item_actual.png"};
    // About 5.3 MB each: two written compressed, two written fast.
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool fast = i % 2 == 1;
      const std::string png = fast ? camera_png(static_cast<std::uint32_t>(i + 1), 1480, 900, 0)
                                   : camera_png(static_cast<std::uint32_t>(i + 1), 1920, 1080, 6);
      sizes.push_back(png.size());
      bitmap_bytes += png.size();
      write_file(paths.bitmap_folder / names[i], png);
    }
    const auto at = [this](int i) { return "\"" + (paths.bitmap_folder / names[i]).string() + "\""; };
    write_file(paths.effect_store_file,
               R"({"effectConfigStore":{"configs":{"cfg":{"name":"bench","safeArea":{"width":1280,"height":720}}}}})");
    write_file(paths.source_store_file,
               R"({"sourceStore":{"currentScene":"s","sceneSource":{"s":{"data":{"cam":{"type":"camera",)"
               R"("effectConfigId":"cfg","payload":{"effect1":{"safeArea":{"emptyBitmapFile":)" +
                   at(2) + R"(,"actualBitmapFile":)" + at(3) + "}}}}}}}}}");
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Store& store() {
  static Store s;
  return s;
}

// `zip -q -<level> -r out.zip <files>` in the bitmap folder; the seconds it took, or a negative
// value when zip could not run.
double run_zip(int level) {
  const fs::path out = store().base / "out.zip";
  fs::remove(out);
  std::vector<std::string> args = {"zip", "-q", "-" + std::to_string(level), "-r", out.string()};
  for (const auto& name : store().names) args.push_back(name);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, store().paths.bitmap_folder.c_str());
  const auto t0 = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "zip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The whole export; the seconds it took, or a negative value when it failed.
double run_export(std::size_t* archive_bytes = nullptr) {
  const auto t0 = Clock::now();
  auto zip = lumo::backup::collect_webcast_mate_state(store().paths);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!zip) {
    std::fprintf(stderr, "export failed: %s\n", zip.error().c_str());
    return -1;
  }
  if (archive_bytes) *archive_bytes = zip->size();
  return seconds;
}

// Ours and zip at both levels in each round, in a rotating order; the ratios pair each round's
// runs (throughput of ours over zip's).
void BM_ExportAgainstZip(benchmark::State& state) {
  Store& s = store();
  if (run_zip(6) < 0) return state.SkipWithError("zip is not installed");
  std::size_t archive_bytes = 0;
  if (run_export(&archive_bytes) < 0) return state.SkipWithError("the export failed");  // warms the cache too

  std::vector<double> ours, zip6, zip1, ratio6, ratio1, seconds;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      double t[3] = {};
      for (int k = 0; k < 3; ++k) {
        const int which = (round + k) % 3;
        t[which] = which == 0 ? run_export() : run_zip(which == 1 ? 6 : 1);
      }
      if (t[0] < 0 || t[1] < 0 || t[2] < 0) return state.SkipWithError("a run failed");
      const double mb = static_cast<double>(s.bitmap_bytes) / 1e6;
      seconds.push_back(t[0]);
      ours.push_back(mb / t[0]);
      zip6.push_back(mb / t[1]);
      zip1.push_back(mb / t[2]);
      ratio6.push_back(t[1] / t[0]);
      ratio1.push_back(t[2] / t[0]);
    }
    state.SetIterationTime(median(seconds));
  }
  auto spread = [](const std::vector<double>& v) {
    return std::to_string(*std::min_element(v.begin(), v.end())).substr(0, 5) + "-" +
           std::to_string(*std::max_element(v.begin(), v.end())).substr(0, 5);
  };
  state.counters["ours_MBps"] = median(ours);
  state.counters["zip6_MBps"] = median(zip6);
  state.counters["zip1_MBps"] = median(zip1);
  state.counters["vs_zip6"] = median(ratio6);
  state.counters["vs_zip1"] = median(ratio1);
  std::printf(
      "%zu bitmaps, %.1f MB, archive %.1f MB, %d rounds\n"
      "  export   %6.1f MB/s median (%s)\n"
      "  zip -6   %6.1f MB/s median (%s)\n"
      "  zip -1   %6.1f MB/s median (%s)\n"
      "  ratio against zip -6: %.2fx median (%s)\n"
      "  ratio against zip -1: %.2fx median (%s)\n",
      s.names.size(), static_cast<double>(s.bitmap_bytes) / 1e6, static_cast<double>(archive_bytes) / 1e6, kRounds,
      median(ours), spread(ours).c_str(), median(zip6), spread(zip6).c_str(), median(zip1), spread(zip1).c_str(),
      median(ratio6), spread(ratio6).c_str(), median(ratio1), spread(ratio1).c_str());
}
BENCHMARK(BM_ExportAgainstZip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The export alone, for profiling.
void BM_Export(benchmark::State& state) {
  for (auto _ : state) {
    if (run_export() < 0) return state.SkipWithError("the export failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store().bitmap_bytes));
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond);

}  // namespace
