// Unpacking a 50 MB filter package (PNG-like incompressible and JSON-like compressible entries,
// Deflate) with our reader beside Info-ZIP's `unzip -o -q` and libarchive's `bsdtar -xf`, into an
// empty folder on the same disk.
//
// Two comparisons, each side run once per round with the sides interleaved (the order rotates
// from round to round), the ratio tool time / our time taken per round, median and spread printed:
// - in process: our unpacking called in this process, against each tool started as a process;
// - whole process: this binary started as `bench_shell_studio --unpack FILE DIR` (unpack once, exit)
//   against the same tool runs, so that both sides pay for starting a process.
// A ratio of at least 1.0 means we are as fast or faster. `--rounds=N` sets the rounds (default 15,
// 0 runs only the Google Benchmark timings).
#include "shell/studio/studio.hpp"
#include "support/sample_stats.hpp"
#include "support/zip_builder.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

using lumo::test::quantile;

namespace fs = std::filesystem;

// Unpacks `zip` into the existing folder `target` the way the command does: the whole archive in
// memory (mapped with its page tables filled at once: on this kind of virtual machine every fresh
// page of a read buffer costs a slow fault, and the tools too read through reused buffers).
lumo::Status unpack_once(const fs::path& zip, const fs::path& target) {
  const int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lumo::fail(std::strerror(errno));
  std::error_code ec;
  const std::size_t size = fs::file_size(zip, ec);
  void* map = ec ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return lumo::fail("cannot map " + zip.string());
  auto st = lumo::studio::unpack_package(std::span(static_cast<const std::uint8_t*>(map), size), target);
  ::munmap(map, size);
  return st;
}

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

fs::path fresh_target(const std::string& name) {
  const fs::path target = package().dir / name;
  fs::remove_all(target);
  fs::create_directories(target);
  return target;
}

// Runs a program found on PATH with its output discarded; true when it exits with status 0.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have_program(const char* name) {
  return run({"sh", "-c", std::string("command -v ") + name + " >/dev/null 2>&1"});
}

// One way of unpacking the package into a folder; no `unpack` when the program is not installed.
struct Side {
  std::string label;
  std::function<bool(const fs::path& target)> unpack;
};

// Ours in process, ours as a process, unzip, bsdtar: always in this order.
const std::vector<Side>& sides() {
  static const std::vector<Side> all = [] {
    const std::string zip = package().zip.string();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<Side> out;
    out.push_back({"ours, in process", [](const fs::path& t) { return bool(unpack_once(package().zip, t)); }});
    out.push_back({"ours, as a process",
                   [zip, self](const fs::path& t) { return run({self, "--unpack", zip, t.string()}); }});
    out.push_back({"unzip -o -q", nullptr});
    if (have_program("unzip")) {
      out.back().unpack = [zip](const fs::path& t) { return run({"unzip", "-o", "-q", zip, "-d", t.string()}); };
    }
    out.push_back({"bsdtar -xf", nullptr});
    if (have_program("bsdtar")) {
      out.back().unpack = [zip](const fs::path& t) { return run({"bsdtar", "-xf", zip, "-C", t.string()}); };
    }
    return out;
  }();
  return all;
}

// Seconds for one run into an empty folder; nothing when the run failed.
std::optional<double> time_once(const Side& side, const std::string& folder) {
  const fs::path target = fresh_target(folder);
  ::sync();
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = side.unpack(target);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!ok) return std::nullopt;
  return s;
}

void BM_Unpack(benchmark::State& state, std::size_t index) {
  const auto& all = sides();
  if (!all[index].unpack) {
    state.SkipWithError((all[index].label + ": program not installed").c_str());
    return;
  }
  for (auto _ : state) {
    auto s = time_once(all[index], "gbench");
    if (!s) {
      state.SkipWithError((all[index].label + " failed").c_str());
      break;
    }
    state.SetIterationTime(*s);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * package().unpacked));
}

void print_row(const std::string& label, const std::vector<double>& v, double scale, const char* unit) {
  std::printf("  %-34s median %7.2f%s  (p25 %.2f, p75 %.2f; min %.2f, max %.2f)\n", label.c_str(),
              quantile(v, 0.5) * scale, unit, quantile(v, 0.25) * scale, quantile(v, 0.75) * scale,
              quantile(v, 0.0) * scale, quantile(v, 1.0) * scale);
}

// Every side once per round, in an order that rotates; ratios are taken within a round.
int compare(int rounds) {
  const auto& all = sides();
  std::vector<std::vector<double>> times(all.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < all.size(); ++k) {
      const std::size_t i = (k + std::size_t(r)) % all.size();
      if (!all[i].unpack) continue;
      auto s = time_once(all[i], "side" + std::to_string(i));
      if (!s) {
        std::fprintf(stderr, "%s failed\n", all[i].label.c_str());
        return 1;
      }
      times[i].push_back(*s);
    }
  }
  std::printf("\n%d rounds, sides interleaved (order rotating each round)\ntimes:\n", rounds);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].unpack) print_row(all[i].label, times[i], 1e3, " ms");
  }
  std::printf("ratios, tool time / our time (goal >= 1.0):\n");
  for (std::size_t ours = 0; ours < 2; ++ours) {
    for (std::size_t tool = 2; tool < all.size(); ++tool) {
      if (!all[tool].unpack) continue;
      std::vector<double> ratio;
      for (int r = 0; r < rounds; ++r) ratio.push_back(times[tool][r] / times[ours][r]);
      print_row(all[tool].label + " / " + all[ours].label, ratio, 1.0, "");
    }
  }
  for (const auto& side : all) {
    if (!side.unpack) std::printf("  (%s: not installed, left out)\n", side.label.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--unpack") == 0) {
    if (argc != 4) {
      std::fprintf(stderr, "usage: %s --unpack FILE DIR\n", argv[0]);
      return 2;
    }
    auto st = unpack_once(argv[2], argv[3]);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      return 1;
    }
    return 0;
  }
  int rounds = 15;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(0, std::atoi(argv[i] + 9));
      std::copy(argv + i + 1, argv + argc, argv + i);
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* names[] = {"BM_LumoUnpack", "BM_LumoUnpackProcess", "BM_InfoZipUnzip", "BM_BsdtarExtract"};
  for (std::size_t i = 0; i < 4; ++i) {
    benchmark::RegisterBenchmark(names[i], BM_Unpack, i)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(2.0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const int rc = rounds > 0 ? compare(rounds) : 0;
  std::error_code ec;
  fs::remove_all(package().dir, ec);
  return rc;
}
