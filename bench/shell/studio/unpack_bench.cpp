// Unpacking a 50 MB filter package (PNG-like incompressible and JSON-like compressible entries,
// Deflate) with our reader beside Info-ZIP's `unzip -o -q`, into an empty folder on the same disk.
// Prints the ratio unzip time / our time (at least 1.0 means we are as fast or faster).
#include "shell/studio/studio.hpp"

#include "../../../tests/support/zip_builder.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;

struct Package {
  fs::path dir;
  fs::path zip;
  std::size_t unpacked = 0;
};

const Package& package() {
  static const Package p = [] {
    Package p;
    p.dir = fs::temp_directory_path() / ("lumo_unpack_bench_" + std::to_string(::getpid()));
    fs::create_directories(p.dir);
    p.zip = p.dir / "package.zip";
    lumo::test::ZipBuilder b;
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20; ++i) {  // textures: about 1.6 MB each, nothing to gain from Deflate
      std::string png(1600000, '\0');
      for (auto& c : png) c = char(rng());
      p.unpacked += png.size();
      b.add("textures/tex_" + std::to_string(i) + ".png", std::move(png), 8);
    }
    for (int i = 0; i < 30; ++i) {  // effect descriptions: about 600 KB each
      std::string json = "{\"frames\":[";
      for (int k = 0; json.size() < 600000; ++k) {
        json += "{\"index\":" + std::to_string(k) + ",\"x\":" + std::to_string(rng() % 1000) +
                ",\"y\":" + std::to_string(rng() % 1000) + ",\"alpha\":0." + std::to_string(rng() % 100) + "},";
      }
      json += "{}]}";
      p.unpacked += json.size();
      b.dir("effects/e" + std::to_string(i) + "/");
      b.add("effects/e" + std::to_string(i) + "/config.json", std::move(json), 8);
    }
    std::ofstream(p.zip, std::ios::binary) << b.build();
    std::printf("package: %.1f MB unpacked, %.1f MB archive\n", p.unpacked / 1e6, fs::file_size(p.zip) / 1e6);
    return p;
  }();
  return p;
}

double g_ours = 0, g_unzip = 0;  // seconds per run

fs::path fresh_target(const char* name) {
  const fs::path target = package().dir / name;
  fs::remove_all(target);
  fs::create_directories(target);
  return target;
}

void BM_LumoUnpack(benchmark::State& state) {
  const auto& p = package();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path target = fresh_target("ours");
    ::sync();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    // Mapped with its page tables filled at once: on this kind of virtual machine every fresh page
    // of a read buffer costs a slow fault, and unzip too reads the file through reused buffers.
    const int fd = ::open(p.zip.c_str(), O_RDONLY | O_CLOEXEC);
    const std::size_t size = fs::file_size(p.zip);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    auto st = lumo::studio::unpack_package(std::span(static_cast<const std::uint8_t*>(map), size), target);
    ::munmap(map, size);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!st) state.SkipWithError(st.error().c_str());
  }
  g_ours = total / double(state.iterations());
  state.SetBytesProcessed(std::int64_t(state.iterations() * p.unpacked));
}

void BM_InfoZipUnzip(benchmark::State& state) {
  const auto& p = package();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path target = fresh_target("unzip");
    const std::string cmd = "unzip -o -q '" + p.zip.string() + "' -d '" + target.string() + "'";
    ::sync();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) state.SkipWithError("unzip failed");
  }
  g_unzip = total / double(state.iterations());
  state.SetBytesProcessed(std::int64_t(state.iterations() * p.unpacked));
}

BENCHMARK(BM_LumoUnpack)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_InfoZipUnzip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours > 0 && g_unzip > 0) {
    std::printf("unzip %.1f ms, ours %.1f ms: ratio %.2f (goal >= 1.0)\n", g_unzip * 1e3, g_ours * 1e3,
                g_unzip / g_ours);
  }
  std::error_code ec;
  fs::remove_all(package().dir, ec);
  return 0;
}
