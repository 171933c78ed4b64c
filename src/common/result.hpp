// Every operation returns a value or an error text; no exceptions cross module boundaries.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace lumo {

template <class T>
using Result = std::expected<T, std::string>;

// Success of an operation that yields nothing.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace lumo
