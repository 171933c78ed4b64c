// What the program and its web-process extension agree on: the names of their user messages and
// the kinds of answer a call gets.
#pragma once

#include <cstdint>

namespace lumo::framework::page_extension {

// A call from a page: its text ({"cmd":…,"key":…}). The answer: (kind, text).
inline constexpr const char* kCallMessage = "lumo-call";
inline constexpr const char* kAnswerMessage = "lumo-answer";

enum class AnswerKind : std::uint32_t {
  Text = 0,         // the value is this text
  Json = 1,         // the value is this JSON
  ErrorText = 2,    // the call fails with this text
  ErrorJson = 3,    // the call fails with the text this JSON string holds
  NotAnswered = 4,  // no answer came (the extension's own)
  Dropped = 5,      // the call is never answered: its promise stays pending, and nothing of it is kept
};

}  // namespace lumo::framework::page_extension
