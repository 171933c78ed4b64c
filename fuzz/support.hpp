// What every fuzz target shares: a property check that stops the run with a message (libFuzzer
// then keeps the input as a crash), and strict equality of JSON values.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace lumo::fuzz {

using Json = nlohmann::ordered_json;

inline void check(bool holds, const char* property, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "==property broken: %s\n", property);
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Same kind at every level (unsigned, signed and float numbers apart, floats bit for bit), same
// members in the same order. nlohmann's == takes 1 and 1.0 for equal.
inline bool strictly_equal(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!strictly_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.items().begin(), y = b.items().begin(); x != a.items().end(); ++x, ++y) {
        if (x.key() != y.key() || !strictly_equal(x.value(), y.value())) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace lumo::fuzz
