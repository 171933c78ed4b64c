// What the program and its web-process extension agree on: the names of their user messages and
// the kinds of answer a call gets.
#pragma once

#include <cstdint>

namespace lumo::framework::page_extension {

// A call from a page: its text ({"cmd":…,"key":…}). The answer: (kind, text).
inline constexpr const char* kCallMessage = "lumo-call";
inline constexpr const char* kAnswerMessage = "lumo-answer";

// Before each navigation in a page the view tells the page ("(sbs)"): the address, whether the top
// frame may load it whichever frame asked, and the address whose origin the top document keeps in
// this web process ("" for none). The page replies once it holds them. A top-level load that the
// page stopped because it leaves that origin is handed back to the view with its address ("s").
// (A top-level load stopped in the page leaves its document without its loads.)
inline constexpr const char* kNavigationMessage = "lumo-navigation";
inline constexpr const char* kLeaveMessage = "lumo-leave";
// The page stopped a top-level load that a frame of another origin started; the view then loads
// the page that the window shows again.
inline constexpr const char* kRefusedMessage = "lumo-refused";

enum class AnswerKind : std::uint32_t {
  Text = 0,         // the value is this text
  Json = 1,         // the value is this JSON
  ErrorText = 2,    // the call fails with this text
  ErrorJson = 3,    // the call fails with the text this JSON string holds
  NotAnswered = 4,  // no answer came (the extension's own)
  Dropped = 5,      // the call is never answered: its promise stays pending, and nothing of it is kept
};

}  // namespace lumo::framework::page_extension
