// The page side of the command channel: the scripts placed in every page, the envelope its calls
// travel in and the form of their answers.
//
// Page interface (a global object in every page):
//   window.__LUMO__.core.invoke(command, args) -> Promise   args: a JSON-serialisable value (default {})
//                                                           or a Uint8Array / ArrayBuffer (raw bytes)
//   window.__LUMO__.globalShortcut.register(shortcut) / .unregister(shortcut) / .isRegistered(shortcut)
//   window.__LUMO__.opener.openAddress(address, app) / .revealInFolder(path)
// The promise resolves with the command's JSON result or rejects with its error text (a string).
// window.__LUMO_INTERNALS__.invoke is the same function and exists even when the global interface
// is switched off.
//
// The top frame's interface comes from the web-process extension (gtk/page_extension/), which holds
// the invoke key, adds it to each call and posts the call to the web view as a user message; pages
// get no message channel of their own. Admission judges the top page's address, so another frame
// gets an interface that calls through the top frame when the two share an origin, and refuses
// every call otherwise.
#pragma once

#include "common/result.hpp"
#include "framework/invoke.hpp"
#include "framework/page_extension.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumo::framework {

// The top frame's script, run by the web-process extension: a function of the native `send(text,
// answer)` that sets up the page interface; `answer(kind, text)` is the call's own, called once
// with the reply. It holds no key.
std::string bridge_page_script(bool global_interface);
// What closes every call text: the invoke key as the last member.
std::string bridge_key_tail(std::string_view invoke_key);
// The script of every other frame (no key).
std::string bridge_frame_script(bool global_interface);
// Run by the web-process extension in every other frame as soon as its script context exists:
// makes `document.domain` do nothing there when the frame has the top frame's origin.
std::string bridge_frame_lock_script();

struct BridgeMessage {
  std::string command;
  std::optional<std::string> key;
  InvokePayload payload;
};

// The envelope is JSON text: {"cmd": text, "key": text, "args": value} or {..., "bytes": base64}.
Result<BridgeMessage> parse_bridge_message(std::string_view text);
// The general reader alone. parse_bridge_message reads the page script's own shape on a short path
// first; for every text the two give the same message or the same error.
Result<BridgeMessage> parse_bridge_message_general(std::string_view text);

// An answer as the extension hands it to the page: its kind and text.
std::pair<page_extension::AnswerKind, std::string> bridge_answer(bool ok, const Json& value_or_error);

}  // namespace lumo::framework
