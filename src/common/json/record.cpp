/*
 * Builds the fault texts that record reading raises for array shapes, duplicate or missing fields
 * and wrong lengths, and puts the response-body decoding text before a reader's fault.
 */
#include "common/json/record.hpp"

namespace lumo::json {

namespace detail {

std::string array_description(std::string_view name, std::size_t fields) {
  std::string out = "struct ";
  out += name;
  // A name "Job" with 2 fields gives "struct Job with 2 elements"; a count of 1 takes the singular
  // "element".
  out += " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
  return out;
}

std::string duplicate_field(std::string_view key) {
  std::string out = "duplicate field `";
  out += key;
  out += '`';
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

std::string invalid_length(std::size_t found, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(found) + ", expected ";
  out += expected;
  return out;
}

}  // namespace detail

std::string body_decoding_error(std::string_view reader_text) {
  std::string out(decoding_body_error);
  out += ": ";
  out += reader_text;
  return out;
}

}  // namespace lumo::json
