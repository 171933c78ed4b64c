// Reading the Linux kernel's /proc/stat and /proc/meminfo texts.
#pragma once

#include "shell/stats/stats.hpp"

#include <optional>
#include <string_view>

namespace lumo::stats {

// The first ("cpu") line of /proc/stat: busy is everything but idle and iowait over the first
// eight counters (guest time is already inside user time).
std::optional<CpuTimes> parse_proc_stat(std::string_view text);

struct MemoryFigures {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes; MemFree where the kernel has no MemAvailable
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
};

std::optional<MemoryFigures> parse_meminfo(std::string_view text);

}  // namespace lumo::stats
