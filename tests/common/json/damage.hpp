// Damaged copies of a JSON text for comparing readers: one to three random edits (replace, insert
// or erase) with characters that matter to JSON.
#pragma once

#include <random>
#include <string>

namespace lumo::json::testing {

inline std::string damaged(const std::string& base, std::mt19937& rng) {
  static const std::string alphabet = "{}[]\",:\\ 0123456789aeEfnlrstu-+.\x01\xc3\xa9";
  std::string s = base;
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits && !s.empty(); ++e) {
    const std::size_t at = rng() % s.size();
    const char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0: s[at] = c; break;
      case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      default: s.erase(at, 1 + rng() % 4); break;
    }
  }
  return s;
}

}  // namespace lumo::json::testing
