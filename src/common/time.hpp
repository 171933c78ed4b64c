#pragma once

#include <cstdint>

namespace lumo {

// Milliseconds since 1970-01-01 UTC; a system clock that reads earlier than 1970 gives 0.
std::uint64_t unix_millis_now();

}  // namespace lumo
