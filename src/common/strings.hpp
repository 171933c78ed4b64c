#pragma once

#include <string_view>

namespace lumo {

// Compares protocol tokens (schemes, header names) without regard to ASCII letter case.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace lumo
