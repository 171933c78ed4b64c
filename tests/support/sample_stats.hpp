// Medians and quantiles of benchmark samples (linear interpolation between the nearest two).
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace lumo::test {

// q in [0, 1]; 0 for no samples.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

inline double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

}  // namespace lumo::test
