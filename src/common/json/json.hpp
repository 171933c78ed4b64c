// JSON values, the compact writer, the order-keeping document parser, and the texts that describe
// a value met where another was expected.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace lumo::json {

// Objects keep their members in insertion order (and parse order).
using Json = nlohmann::ordered_json;

// Compact JSON: members in insertion order, no white space, only '"', '\' and U+0000-U+001F
// escaped (\b \t \n \f \r, else \u00xx in lower case), everything else written as UTF-8.
// Bytes of a string that are not valid UTF-8 are written as U+FFFD, one per maximal invalid
// sequence. Floats use the shortest form that reads back the same (12.0, 0.5, 1e300); a float
// that is not finite is written as null.
std::string write_compact(const Json& value);
void write_compact(const Json& value, std::string& out);

// One JSON document (white space around it allowed) into a Json whose objects keep the order of
// their members; a repeated key keeps its first place and its last value. Integers become
// unsigned when not negative, signed when they fit in 64 bits, otherwise floats. Nesting deeper
// than 127 arrays or objects is refused; an escaped lone surrogate reads as U+FFFD. Errors read
// like the record reader's, for example "expected `,` or `}` at line 1 column 9".
Result<Json> parse_json(std::string_view text);

// The shortest text of a finite double that reads back the same, laid out the way the writer
// does it: 12.0, 0.5, 0.0001, 1e-7, 1e16, 1.5e300.
std::string format_float(double value);

// What kind of value was met, as the reader's error texts tell it: null, boolean `true`,
// integer `12`, integer `-1`, floating point `4455.5`, string "abc", sequence, map.
std::string describe_unexpected(const Json& value);

// "invalid type: {met}, expected {expected}" and "invalid value: {met}, expected {expected}",
// without a position (for values that have been parsed already).
std::string invalid_type_text(const Json& value, std::string_view expected);
std::string invalid_value_text(const Json& value, std::string_view expected);

// The texts that name an expected kind of value.
namespace expected {
inline constexpr std::string_view string = "a string";
inline constexpr std::string_view boolean = "a boolean";
inline constexpr std::string_view sequence = "a sequence";
inline constexpr std::string_view u16 = "u16";
inline constexpr std::string_view u64 = "u64";
inline constexpr std::string_view f64 = "f64";
}  // namespace expected

}  // namespace lumo::json
