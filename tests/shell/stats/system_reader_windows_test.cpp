/*
 * Checks the Windows system reader on the real machine: memory totals after a refresh, and a CPU
 * load within 0..100 once two refreshes have run.
 */
#ifdef _WIN32
#include "shell/stats/stats.hpp"

#include <gtest/gtest.h>

namespace lumo::stats {
namespace {

TEST(WindowsSystemReader, ReadsMemoryAndProcessorLoad) {
  auto reader = make_system_reader();
  reader->refresh_memory();
  EXPECT_GT(reader->total_memory(), 0u);
  EXPECT_GT(reader->available_memory(), 0u);
  EXPECT_LE(reader->available_memory(), reader->total_memory());
  reader->refresh_cpu();
  reader->refresh_cpu();
  EXPECT_GE(reader->cpu_usage(), 0.0f);
  EXPECT_LE(reader->cpu_usage(), 100.0f);
}

}  // namespace
}  // namespace lumo::stats
#endif
