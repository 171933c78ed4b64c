/*
 * Computes the CPU and memory percentages reported as RuntimeStats. Both come from one
 * process-wide SystemReader held behind a mutex. get_runtime_stats refreshes it, and
 * runtime_stats_from clamps its figures.
 */
#include "shell/stats/stats.hpp"

#include <mutex>

namespace lumo::stats {

json::Json to_json(const RuntimeStats& s) {
  json::Json j = json::Json::object();
  j["cpuPercent"] = s.cpu_percent;
  j["memoryPercent"] = s.memory_percent;
  return j;
}

float cpu_usage_between(CpuTimes before, CpuTimes after) {
  // A counter that did not grow gives 0 instead of a division by zero or a wrapped subtraction.
  // For example, busy 300 to 400 over total 1000 to 1500 gives 100*100/500 = 20.
  if (after.total <= before.total || after.busy < before.busy) return 0.0f;
  const auto busy = static_cast<double>(after.busy - before.busy);
  return static_cast<float>(busy * 100.0 / static_cast<double>(after.total - before.total));
}

RuntimeStats runtime_stats_from(float cpu_usage, std::uint64_t total, std::uint64_t available) {
  RuntimeStats s;
  if (cpu_usage > 100.0f) s.cpu_percent = 100.0;
  else if (cpu_usage > 0.0f) s.cpu_percent = static_cast<double>(cpu_usage);
  if (total != 0) {
    // For example, total 8000 and available 2000 give 75. Available above total would go negative
    // and is clamped to 0.
    const double used = (static_cast<double>(total) - static_cast<double>(available)) * 100.0 / static_cast<double>(total);
    s.memory_percent = used > 100.0 ? 100.0 : used < 0.0 ? 0.0 : used;
  }
  return s;
}

namespace {

// The reader behind a lock that stays broken once a holder failed while holding it.
struct SystemMonitor {
  std::mutex mutex;
  bool broken = false;
  std::unique_ptr<SystemReader> reader;
};

SystemMonitor& system_monitor() {
  // Created exactly once, even when two first calls race; never destroyed.
  static SystemMonitor* monitor = [] {
    auto* m = new SystemMonitor;
    m->reader = make_system_reader();
    m->reader->refresh_cpu();
    m->reader->refresh_memory();
    return m;
  }();
  return *monitor;
}

}  // namespace

Result<RuntimeStats> get_runtime_stats() {
  auto& monitor = system_monitor();
  std::lock_guard lock(monitor.mutex);
  // Once a refresh has thrown, every later call fails here. The lock_guard releases the mutex
  // during unwinding, but broken stays true.
  if (monitor.broken) return fail(kMonitorLockBroken);
  monitor.broken = true;  // cleared below unless a refresh throws
  monitor.reader->refresh_cpu();
  monitor.reader->refresh_memory();
  auto s = runtime_stats_from(monitor.reader->cpu_usage(), monitor.reader->total_memory(),
                              monitor.reader->available_memory());
  monitor.broken = false;
  return s;
}

}  // namespace lumo::stats
