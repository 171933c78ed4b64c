// UTF-8 decoding by the Unicode standard's table of well-formed sequences.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumo::utf8 {

struct Step {
  char32_t code_point;  // U+FFFD for an invalid sequence
  std::size_t length;   // bytes taken: the whole sequence, or its maximal invalid part (>= 1)
  bool valid;
};

// Decodes the sequence at s[i] (i < s.size()) by the well-formed table of the Unicode standard.
Step decode(std::string_view s, std::size_t i);

bool is_valid(std::string_view s);

void append(std::string& out, char32_t code_point);

}  // namespace lumo::utf8
