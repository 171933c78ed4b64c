/*
 * Reads the system clock as whole milliseconds since the Unix epoch, clamping pre-epoch readings
 * to zero.
 */
#include "common/time.hpp"

#include <chrono>

namespace lumo {

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace lumo
