/*
 * Tests the runtime stats path. CpuLoad turns successive counter readings into a busy percentage.
 * parse_proc_stat and parse_meminfo read /proc text. runtime_stats_from clamps the readings and
 * widens them to double, and to_json writes them with a fixed key order. The last test calls
 * get_runtime_stats from four threads at once on the real machine, to cover concurrent first
 * calls.
 */
#include "shell/stats/proc_readings.hpp"
#include "shell/stats/stats.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace lumo::stats {
namespace {

TEST(RuntimeStatsFrom, LimitsAndWidensTheReadings) {
  struct Case {
    float cpu;
    std::uint64_t total, available;
    double cpu_percent, memory_percent;
  };
  // Memory percent is (total - available) / total * 100: 1000 and 250 give 75.0, and 3 and 1 give
  // 200/3. CPU is clamped to 0..100, and 12.3f widened to double reads 12.300000190734863.
  const Case cases[] = {
      {12.3f, 1000, 250, 12.300000190734863, 75.0},
      {100.4f, 1000, 0, 100.0, 100.0},
      {-3.0f, 0, 0, 0.0, 0.0},     // no total: 0
      {0.0f, 1000, 1000, 0.0, 0.0},
      {50.0f, 1000, 1500, 50.0, 0.0},  // more available than total reads as nothing in use
      {100.0f, 3, 1, 100.0, 200.0 / 3.0},
  };
  for (const auto& c : cases) {
    auto s = runtime_stats_from(c.cpu, c.total, c.available);
    EXPECT_EQ(s.cpu_percent, c.cpu_percent) << c.cpu;
    EXPECT_EQ(s.memory_percent, c.memory_percent) << c.total << " " << c.available;
  }
}

TEST(RuntimeStatsJson, KeysInOrderAndTheExactWidenedFloat) {
  // Keys come out as cpuPercent then memoryPercent; memory is (4 - 1) / 4 = 75.0, written with its
  // decimal point.
  EXPECT_EQ(json::write_compact(to_json(runtime_stats_from(12.3f, 4, 1))),
            R"({"cpuPercent":12.300000190734863,"memoryPercent":75.0})");
}

TEST(CpuLoad, CoversTheTimeSinceTheReadingBefore) {
  CpuLoad load;
  // Each reading is {busy, total}, and usage is busy delta over total delta: (150 - 100) / (1100 -
  // 1000) = 50%.
  load.update({100, 1000});
  EXPECT_EQ(load.usage(), 0.0f);  // the first reading covers nothing yet
  load.update({150, 1100});
  EXPECT_FLOAT_EQ(load.usage(), 50.0f);
  load.update({150, 1100});  // no time passed
  EXPECT_EQ(load.usage(), 0.0f);
  // Busy fell from 150 to 140 while total rose, so the figure is 0.
  load.update({140, 1200});  // counters went back (a wrap): no figure rather than a wild one
  EXPECT_EQ(load.usage(), 0.0f);
  // (240 - 140) / (1300 - 1200) = 100%, so the reading that went back still serves as the baseline
  // for the next one.
  load.update({240, 1300});
  EXPECT_FLOAT_EQ(load.usage(), 100.0f);
}

TEST(ProcStat, ReadsTheTotalLine) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  auto t = parse_proc_stat("cpu  10 2 3 80 5 1 1 0 7 0\ncpu0 5 1 1 40 2 0 0 0 0 0\nintr 1\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 102u);  // guest time is inside user time already
  EXPECT_EQ(t->busy, 17u);
  auto old_kernel = parse_proc_stat("cpu 1 2 3 4\n");
  ASSERT_TRUE(old_kernel);
  // With four columns, total is 1+2+3+4 = 10 and busy is 6, the fourth column being idle.
  EXPECT_EQ(old_kernel->total, 10u);
  EXPECT_EQ(old_kernel->busy, 6u);
  // Refused: empty text, a per-CPU line without the aggregate line, too few columns, and an
  // aggregate line that is not first.
  for (const char* bad : {"", "cpu0 1 2 3 4\n", "cpu 1 2\n", "intr 1\ncpu 1 2 3 4\n"}) EXPECT_FALSE(parse_proc_stat(bad)) << bad;
}

TEST(ProcMeminfo, ReadsBytesAndFallsBackToFreeMemory) {
  auto m = parse_meminfo("MemTotal:       24682000 kB\nMemFree:         1000 kB\nMemAvailable:   23000000 kB\n"
                         "SwapTotal:             8 kB\nSwapFree:              4 kB\n");
  ASSERT_TRUE(m);
  // kB values are multiplied by 1024 to give bytes.
  EXPECT_EQ(m->total, 24682000ull * 1024);
  EXPECT_EQ(m->available, 23000000ull * 1024);
  EXPECT_EQ(m->swap_total, 8192u);
  EXPECT_EQ(m->swap_free, 4096u);
  auto old_kernel = parse_meminfo("MemTotal: 100 kB\nMemFree: 40 kB\n");
  ASSERT_TRUE(old_kernel);
  // Without MemAvailable, MemFree stands in for available memory; MemTotal is required, as the
  // next line shows.
  EXPECT_EQ(old_kernel->available, 40u * 1024);
  EXPECT_FALSE(parse_meminfo("MemFree: 40 kB\n"));
}

TEST(GetRuntimeStats, ReadsThisMachineFromConcurrentFirstCalls) {
  std::vector<std::future<Result<RuntimeStats>>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, get_runtime_stats));
  for (auto& c : calls) {
    auto s = c.get();
    ASSERT_TRUE(s) << s.error();
    EXPECT_GE(s->cpu_percent, 0.0);
    EXPECT_LE(s->cpu_percent, 100.0);
    EXPECT_GT(s->memory_percent, 0.0);  // a running machine uses some memory
    EXPECT_LE(s->memory_percent, 100.0);
  }
}

}  // namespace
}  // namespace lumo::stats
