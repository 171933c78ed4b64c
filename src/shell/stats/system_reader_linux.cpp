// Linux: processor counters from /proc/stat, memory from /proc/meminfo.
#ifdef __linux__
#include "shell/stats/proc_readings.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace lumo::stats {

namespace {

// Skips spaces and tabs, then reads decimal digits with from_chars and moves `rest` past them;
// false when no digit follows or the number overflows 64 bits, so callers can stop at the first
// field that is not a number.
bool read_number(std::string_view& rest, std::uint64_t& out) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
  if (ec != std::errc{}) return false;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  return true;
}

// Reads the whole file in binary mode until the stream ends; nullopt only when it cannot be
// opened.
std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each refresh re-reads its file and keeps the earlier figures when reading or parsing fails, so
// the load and memory stay those of the last good refresh.
class ProcReader final : public SystemReader {
 public:
  void refresh_cpu() override {
    auto text = read_file("/proc/stat");
    auto now = text ? parse_proc_stat(*text) : std::nullopt;
    if (!now) return;
    load_.update(*now);
  }
  void refresh_memory() override {
    auto text = read_file("/proc/meminfo");
    if (auto figures = text ? parse_meminfo(*text) : std::nullopt) memory_ = *figures;
  }
  float cpu_usage() const override { return load_.usage(); }
  std::uint64_t total_memory() const override { return memory_.total; }
  std::uint64_t available_memory() const override { return memory_.available; }

 private:
  CpuLoad load_;
  MemoryFigures memory_;
};

}  // namespace

// Only the first line, the "cpu " sum over all processors, is used; the space keeps "cpu0" out. At
// most eight fields are summed, so fields after the eighth are not counted. Example: "cpu 10 0 5
// 80 5" gives total 100, idle 85, busy 15.
std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  const std::string_view line = text.substr(0, text.find('\n'));
  if (!line.starts_with("cpu ")) return std::nullopt;
  std::string_view rest = line.substr(4);
  std::uint64_t fields[8] = {};
  int n = 0;
  for (; n < 8; ++n)
    if (!read_number(rest, fields[n])) break;
  // Fewer than four numbers means the line is not usable: nullopt.
  if (n < 4) return std::nullopt;  // user nice system idle are always there
  CpuTimes t;
  for (int i = 0; i < n; ++i) t.total += fields[i];
  // With only four fields read, fields[4] is still 0 from the zero-filled array.
  const std::uint64_t idle = fields[3] + fields[4];  // idle + iowait
  t.busy = t.total - idle;
  return t;
}

// Reads "Name: value kB" lines; a line without a colon or a leading number is skipped. Example:
// "MemTotal: 8000 kB" gives 8192000 bytes. Without MemTotal the result is nullopt.
std::optional<MemoryFigures> parse_meminfo(std::string_view text) {
  MemoryFigures m;
  bool have_total = false, have_available = false;
  std::uint64_t free = 0;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    std::uint64_t kib = 0;
    if (!read_number(rest, kib)) continue;
    const std::uint64_t bytes = kib * 1024;  // the kernel writes these in KiB ("kB")
    if (name == "MemTotal") m.total = bytes, have_total = true;
    else if (name == "MemAvailable") m.available = bytes, have_available = true;
    else if (name == "MemFree") free = bytes;
    else if (name == "SwapTotal") m.swap_total = bytes;
    else if (name == "SwapFree") m.swap_free = bytes;
  }
  if (!have_total) return std::nullopt;
  // Without a MemAvailable line, MemFree stands in for the available memory (0 if that is missing
  // too).
  if (!have_available) m.available = free;
  return m;
}

std::unique_ptr<SystemReader> make_system_reader() { return std::make_unique<ProcReader>(); }

}  // namespace lumo::stats
#endif
