#include "framework/page_bridge.hpp"

#include "common/crypto/crypto.hpp"
#include "common/json/dom.hpp"
#include "common/utf8.hpp"

namespace lumo::framework {

namespace {

// The page interface around `invoke`, shared by both scripts (part of their function bodies).
std::string page_interface() {
  return R"JS(
  function plugin(name, command, args) { return invoke("plugin:" + name + "|" + command, args); }
  Object.defineProperty(window, "__LUMO_INTERNALS__", { value: Object.freeze({ invoke: invoke }) });
  if (GLOBAL) Object.defineProperty(window, "__LUMO__", { enumerable: true, value: Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    globalShortcut: Object.freeze({
      register: function (shortcut) { return plugin("global-shortcut", "register", { shortcuts: [].concat(shortcut) }); },
      unregister: function (shortcut) { return plugin("global-shortcut", "unregister", { shortcuts: [].concat(shortcut) }); },
      isRegistered: function (shortcut) { return plugin("global-shortcut", "is_registered", { shortcut: shortcut }); }
    }),
    opener: Object.freeze({
      openAddress: function (address, app) { return plugin("opener", "open_address", { address: address, app: app }); },
      revealInFolder: function (path) { return plugin("opener", "reveal_in_folder", { path: path }); }
    })
  }) });
)JS";
}

// Makes the document's `domain` setter do nothing, so that no other origin's frame ever gets script
// access to this document (a frame is judged by its own origin). Runs before the page's scripts.
std::string lock_domain() {
  return R"JS(
  (function () {
    var proto = Document.prototype, d = Object.getOwnPropertyDescriptor(proto, "domain");
    if (d && d.configurable)
      Object.defineProperty(proto, "domain", { get: d.get, set: function () {}, enumerable: d.enumerable, configurable: false });
  })();
)JS";
}

// The answer kinds as script constants.
std::string answer_kinds() {
  using page_extension::AnswerKind;
  auto kind = [](const char* name, AnswerKind k) { return std::string(name) + " = " + std::to_string(static_cast<unsigned>(k)); };
  return kind("VALUE_TEXT", AnswerKind::Text) + ", " + kind("VALUE_JSON", AnswerKind::Json) + ", " +
         kind("ERROR_JSON", AnswerKind::ErrorJson) + ", " + kind("NOT_ANSWERED", AnswerKind::NotAnswered) + ", " +
         kind("DROPPED", AnswerKind::Dropped);
}

}  // namespace

std::string bridge_page_script(bool global_interface) {
  // Put together here, with built-ins taken before the page's own scripts run: `send` (native) adds
  // the key, posts the text and later calls the call's own `answer` once with the reply.
  return R"JS((function (send) {
  "use strict";
  var GLOBAL = )JS" + std::string(global_interface ? "true" : "false") + R"JS(;
  var )JS" + answer_kinds() + R"JS(;
  var stringify = JSON.stringify, parse = JSON.parse, call = Function.prototype.call;
  var tag = call.bind(Object.prototype.toString), Promise_ = Promise;
  var reject_ = Promise.reject.bind(Promise), fromCharCode = String.fromCharCode.apply.bind(String.fromCharCode);
  var btoa_ = btoa, isView = ArrayBuffer.isView, U8 = Uint8Array;
)JS" + lock_domain() + R"JS(
  function base64(bytes) {
    var s = "";
    for (var i = 0; i < bytes.length; i += 0x8000) s += fromCharCode(null, bytes.subarray(i, i + 0x8000));
    return btoa_(s);
  }
  function invoke(cmd, args) {
    var text;
    try {
      text = '{"cmd":' + stringify(String(cmd));
      if (args !== undefined && args !== null && typeof args === "object") {
        // Raw bytes, also from a frame's realm (whose constructors differ from these).
        if (tag(args) === "[object ArrayBuffer]") args = new U8(args);
        else if (isView(args)) args = new U8(args.buffer, args.byteOffset, args.byteLength);
      }
      // No arguments travel as none: the native side reads a missing "args" as {}.
      if (args instanceof U8) text += ',"bytes":"' + base64(args) + '"';
      else if (args !== undefined) {
        var json = stringify(args);
        if (json !== undefined) text += ',"args":' + json;
      }
    } catch (e) { return reject_(String(e)); }
    return new Promise_(function (resolve, reject) {
      var open = true;
      send(text, function (kind, text) {
        if (!open) return;
        open = false;
        if (kind === DROPPED) return;  // never answered: the promise stays pending
        if (kind === VALUE_JSON || kind === ERROR_JSON) {
          try { text = parse(text); } catch (e) { return reject("malformed answer"); }
        }
        if (kind === VALUE_TEXT || kind === VALUE_JSON) resolve(text);
        else reject(kind === NOT_ANSWERED ? "command was not answered" : text);
      });
    });
  }
)JS" + page_interface() + R"JS(
})
)JS";
}

std::string bridge_frame_lock_script() {
  // Run as soon as a frame's script context exists, also the empty document a new frame holds
  // until its page loads, whose built-ins the parent can take before any page script runs there.
  return R"JS((function () {
  "use strict";
  try {
    if (window === window.top || self.origin === "null" || window.top.origin !== self.origin) return;
  } catch (e) { return; }
)JS" + lock_domain() + "})();\n";
}

std::string bridge_frame_script(bool global_interface) {
  // A frame holds no key and posts nothing itself: a frame of the top page's own origin calls
  // through the top page's invoke, which the top page's address admits. Origins are compared as
  // they are (the one taken before the frame's scripts run), never by script access, which
  // `document.domain` could widen; any other frame is refused here.
  return R"JS((function () {
  "use strict";
  if (window === window.top || window.__LUMO_INTERNALS__) return;
  var GLOBAL = )JS" + std::string(global_interface ? "true" : "false") + R"JS(;
  var own = self.origin;
  function reach() {
    try {
      var top = window.top;
      if (own !== "null" && top.origin === own) return top.__LUMO_INTERNALS__;
    } catch (e) {}
    return null;
  }
  if (reach()) {
)JS" + lock_domain() + R"JS(
  }
  function invoke(cmd, args) {
    var top = reach();
    if (top && typeof top.invoke === "function") return top.invoke(cmd, args);
    return Promise.reject("Command " + String(cmd) + " not allowed by ACL");
  }
)JS" + page_interface() + "})();\n";
}

namespace {

// A JSON string at the start of `text` of printable ASCII without escapes: its contents.
std::optional<std::string_view> plain_string(std::string_view text) {
  if (text.empty() || text[0] != '"') return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return text.substr(1, i - 1);
    if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
  }
  return std::nullopt;
}

Result<InvokePayload> decode_bytes(std::string_view base64) {
  auto decoded = crypto::base64_decode(base64);
  if (!decoded) return fail("command message with malformed bytes: " + decoded.error());
  return InvokePayload(std::move(*decoded));
}

// The shape the page script writes, {"cmd":"…"[,"args":…|,"bytes":"…"],"key":"…"}, with names and
// key free of escapes, read without building the envelope. Anything else: nullopt, and the general
// reader decides.
std::optional<Result<BridgeMessage>> read_plain_envelope(std::string_view text) {
  constexpr std::string_view kHead = R"({"cmd":)", kKey = R"(,"key":)", kArgs = R"(,"args":)", kBytes = R"(,"bytes":)";
  if (!text.starts_with(kHead) || !text.ends_with("\"}")) return std::nullopt;
  auto rest = text.substr(kHead.size(), text.size() - kHead.size() - 1);
  auto cmd = plain_string(rest);
  if (!cmd) return std::nullopt;
  rest.remove_prefix(cmd->size() + 2);
  // The key is the last member, and holds no quote: its opening is the last `,"key":"`.
  auto at = rest.rfind(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  auto key = plain_string(rest.substr(at + kKey.size()));
  if (!key || at + kKey.size() + key->size() + 2 != rest.size()) return std::nullopt;
  auto middle = rest.substr(0, at);
  BridgeMessage m{std::string(*cmd), std::string(*key), Json::object()};
  if (middle.starts_with(kArgs)) {
    // The value is read as a document of its own, and a document (not a member value) may open
    // with a byte order mark: only white space or the value's first byte may follow the colon.
    auto value = middle.substr(kArgs.size());
    constexpr std::string_view kOpening = " \t\n\r{[\"tfn-0123456789";
    if (value.empty() || kOpening.find(value.front()) == std::string_view::npos) return std::nullopt;
    auto args = json::parse_dom(value);
    if (!args) return std::nullopt;  // not one JSON value there: let the general reader say why
    m.payload = std::move(*args);
  } else if (middle.starts_with(kBytes)) {
    auto bytes = plain_string(middle.substr(kBytes.size()));
    if (!bytes || bytes->size() + 2 + kBytes.size() != middle.size()) return std::nullopt;
    auto payload = decode_bytes(*bytes);
    if (!payload) return fail(payload.error());
    m.payload = std::move(*payload);
  } else if (!middle.empty()) {
    return std::nullopt;
  }
  return m;
}

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  if (auto plain = read_plain_envelope(text)) return std::move(*plain);
  return parse_bridge_message_general(text);
}

Result<BridgeMessage> parse_bridge_message_general(std::string_view text) {
  auto parsed = json::parse_dom(text);
  if (!parsed || !parsed->is_object()) return fail("malformed command message");
  Json& j = *parsed;
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return fail("command message without a command name");
  BridgeMessage m;
  m.command = cmd->get<std::string>();
  if (auto key = j.find("key"); key != j.end() && key->is_string()) m.key = key->get<std::string>();
  if (auto bytes = j.find("bytes"); bytes != j.end()) {
    if (!bytes->is_string()) return fail("command message with malformed bytes");
    auto payload = decode_bytes(bytes->get_ref<const std::string&>());
    if (!payload) return fail(payload.error());
    m.payload = std::move(*payload);
  } else if (auto args = j.find("args"); args != j.end()) {
    m.payload = std::move(*args);
  } else {
    m.payload = Json::object();
  }
  return m;
}

std::string bridge_key_tail(std::string_view invoke_key) {
  return R"(,"key":)" + Json(std::string(invoke_key)).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
}

std::pair<page_extension::AnswerKind, std::string> bridge_answer(bool ok, const Json& value) {
  using page_extension::AnswerKind;
  // A text goes as it is when the message can carry it (valid UTF-8, no NUL); anything else as JSON,
  // which keeps NUL and replaces invalid UTF-8 with U+FFFD.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.find('\0') == std::string::npos && utf8::is_valid(text)) return {ok ? AnswerKind::Text : AnswerKind::ErrorText, text};
  }
  return {ok ? AnswerKind::Json : AnswerKind::ErrorJson, value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace lumo::framework
