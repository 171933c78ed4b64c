// Pieces of the reader's error texts, shared by the streaming reader and the value descriptions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumo::json {

// A text in double quotes with \" \\ \t \r \n \0 and \u{..} for invisible characters.
std::string quote_text(std::string_view s);

std::string unexpected_null();
std::string unexpected_bool(bool b);
std::string unexpected_unsigned(std::uint64_t n);
std::string unexpected_signed(std::int64_t n);
std::string unexpected_float(double d);
std::string unexpected_string(std::string_view s);

std::string invalid_type(std::string_view met, std::string_view expected);
std::string invalid_value(std::string_view met, std::string_view expected);

}  // namespace lumo::json
