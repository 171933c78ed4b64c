// Windows: processor times from GetSystemTimes (kernel time includes idle time), memory from
// GlobalMemoryStatusEx.
#ifdef _WIN32
#include "shell/stats/stats.hpp"

#include <windows.h>

namespace lumo::stats {

namespace {

// Joins the two 32-bit halves into one count of 100-nanosecond units.
std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// A failed system call keeps the previous figures, so a failed refresh does not reset them.
class WindowsReader final : public SystemReader {
 public:
  void refresh_cpu() override {
    FILETIME idle, kernel, user;
    if (!GetSystemTimes(&idle, &kernel, &user)) return;
    CpuTimes now;
    // Kernel time already includes idle time, so kernel plus user is the whole. Example: kernel
    // 60, user 30, idle 50 gives total 90 and busy 40.
    now.total = ticks(kernel) + ticks(user);
    now.busy = now.total - ticks(idle);
    load_.update(now);
  }
  void refresh_memory() override {
    MEMORYSTATUSEX status{};
    // GlobalMemoryStatusEx requires the structure's size to be set before the call.
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) return;
    total_ = status.ullTotalPhys;
    available_ = status.ullAvailPhys;
  }
  float cpu_usage() const override { return load_.usage(); }
  std::uint64_t total_memory() const override { return total_; }
  std::uint64_t available_memory() const override { return available_; }

 private:
  CpuLoad load_;
  std::uint64_t total_ = 0;
  std::uint64_t available_ = 0;
};

}  // namespace

std::unique_ptr<SystemReader> make_system_reader() { return std::make_unique<WindowsReader>(); }

}  // namespace lumo::stats
#endif
