// Machine statistics for the pages: total CPU load and physical memory use, in percent.
#pragma once

#include "common/json/json.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <memory>

namespace lumo::stats {

struct RuntimeStats {
  double cpu_percent = 0;     // 0 to 100
  double memory_percent = 0;  // 0 to 100
};

// {"cpuPercent":…,"memoryPercent":…}
json::Json to_json(const RuntimeStats& s);

// The platform's system-information reader. It keeps the figures of its last refresh; the CPU
// load covers the time between its last two CPU refreshes. One backend per platform:
// system_reader_linux.cpp (/proc) and system_reader_windows.cpp.
class SystemReader {
 public:
  virtual ~SystemReader() = default;
  virtual void refresh_cpu() = 0;
  virtual void refresh_memory() = 0;      // physical memory and swap
  virtual float cpu_usage() const = 0;    // over all logical processors, in percent
  virtual std::uint64_t total_memory() const = 0;      // physical, in bytes
  virtual std::uint64_t available_memory() const = 0;  // physical, in bytes
};

std::unique_ptr<SystemReader> make_system_reader();

// Processor time counters since boot, summed over all logical processors, in any one unit.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The load between two readings in percent; 0 when no time passed or the counters went back.
float cpu_usage_between(CpuTimes before, CpuTimes after);

// The load over the time between the last two readings it was given (0 after the first).
class CpuLoad {
 public:
  void update(CpuTimes now) {
    usage_ = have_last_ ? cpu_usage_between(last_, now) : 0.0f;
    last_ = now;
    have_last_ = true;
  }
  float usage() const { return usage_; }

 private:
  CpuTimes last_;
  bool have_last_ = false;
  float usage_ = 0.0f;
};

// The record for the given readings: the CPU load limited to 0..100 and widened exactly
// (12.3f gives 12.300000190734863); memory in use as (total - available) * 100 / total, 0 when the
// total is 0, limited to 0..100.
RuntimeStats runtime_stats_from(float cpu_usage, std::uint64_t total, std::uint64_t available);

inline constexpr const char* kMonitorLockBroken = "Không khóa được monitor hệ thống.";

// Refreshes the process-wide reader (created on first use, never dropped) and reads it. Fails
// with kMonitorLockBroken once a refresh has failed while holding the reader's lock.
Result<RuntimeStats> get_runtime_stats();

}  // namespace lumo::stats
