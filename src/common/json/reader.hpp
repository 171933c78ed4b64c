// A pull reader over one JSON text, for reading typed records straight from the text (no value
// tree in between, so repeated keys and exact positions are still seen).
//
// Every step returns false on a fault and leaves the fault in the reader; the first fault ends the
// read. Faults carry the place where the reader stopped: "{fault} at line {L} column {C}", the
// line counted from 1 and the column being the number of bytes read on that line. A value of
// the wrong type is read to its end first, so the place is after its last byte; a bracket that
// is the wrong type is not read. Faults that are found only once a record ends (a missing field,
// too few elements) are placed after the record's closing bracket.
#pragma once

#include "common/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::json {

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Field values. `expected` names the wanted kind in the fault text ("a string").
  bool read_string(std::string& out, std::string_view expected);
  bool read_bool(bool& out, std::string_view expected);
  bool read_u64(std::uint64_t& out, std::string_view expected);
  // Consumes a null and sets `is_null`; leaves anything else unread.
  bool read_null(bool& is_null);
  // Any value, as a Json whose objects keep their member order.
  bool read_any(Json& out);
  // Skips one well-formed value of any kind and depth.
  bool skip_value();

  // Records: an object or an array. On anything else: "invalid type: {met}, expected struct {name}".
  enum class Form { object, array };
  bool begin_record(Form& form, std::string_view record_name);
  // Object form: the next key (has_key false at the closing brace, which stays unread), then
  // colon() before its value. `first` starts true for each object.
  bool next_key(bool& first, bool& has_key, std::string& key);
  bool colon();
  // Array form: whether another element follows (false at the closing bracket, left unread).
  bool next_element(bool& first, bool& has_element);
  // Ends the record opened by begin_record. `ok` tells whether its members were read without a
  // fault; when not, the closing bracket is still taken if it is next, and a fault raised by
  // fault_unplaced() gets its place from there.
  bool end_record(Form form, bool ok);
  // A fault found by the caller whose place is set when the enclosing record ends.
  bool fault_unplaced(std::string text);

  // Only white space may follow the value: else "trailing characters".
  bool end_input();

  // The fault's text with its place.
  std::string error() const;

  // The scratch buffer for object keys (reused so that reading keys does not allocate).
  std::string& key_buffer() { return key_; }

 private:
  struct Number {
    enum Kind { u64, i64, f64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  };

  int peek_ws();  // next byte after white space, unread, or -1 at the end
  bool fault_at(std::size_t index, std::string text);
  bool fault(std::string text) { return fault_at(i_, std::move(text)); }                 // after the last byte read
  bool peek_fault(std::string text) { return fault_at(i_ + 1, std::move(text)); }        // including the next byte
  void place_fault();

  bool parse_ident(std::string_view rest);
  bool parse_number(bool positive, std::size_t start, Number& out);
  bool parse_fraction_or_exponent(std::size_t start, bool positive, Number& out);
  bool number_from_text(std::size_t start, bool positive, Number& out);
  bool parse_str(std::string& out);
  bool parse_escape(std::string& out);
  bool decode_hex(std::uint16_t& out);
  bool ignore_str();
  bool ignore_number();
  bool end_map();
  bool end_seq();
  bool invalid_type_here(std::string_view expected);
  static std::string describe(const Number& n);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_ = 128;
  std::string key_;
  std::string fault_text_;
  std::optional<std::size_t> fault_index_;
  bool failed_ = false;
};

// Escapes of lone surrogates read as U+FFFD, in every reader: a `\uD800`-`\uDFFF` escape that is
// not a leading surrogate followed at once by the escape of a trailing one. This gives `text` with
// each such escape inside a string written as `\ufffd` (the same length, so places in fault texts
// stay), or nullopt when it has none; for readers that cannot be told the rule themselves.
std::optional<std::string> mend_lone_surrogates(std::string_view text);

// The error texts of syntax faults.
namespace fault {
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace fault

}  // namespace lumo::json
