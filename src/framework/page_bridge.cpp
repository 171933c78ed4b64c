#include "framework/page_bridge.hpp"

#include "common/crypto/crypto.hpp"
#include "common/json/dom.hpp"

namespace lumo::framework {

namespace {

// The page interface around `invoke`, shared by both scripts.
std::string page_interface() {
  return R"JS(
  function plugin(name, command, args) { return invoke("plugin:" + name + "|" + command, args); }
  Object.defineProperty(window, "__LUMO_INTERNALS__", { value: Object.freeze({ invoke: invoke }) });
  if (!GLOBAL) return;
  Object.defineProperty(window, "__LUMO__", { enumerable: true, value: Object.freeze({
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
})();
)JS";
}

}  // namespace

std::string bridge_init_script(std::string_view invoke_key, bool global_interface) {
  // The key lives only in this closure. The message text is put together here, and every built-in
  // that touches it is taken (bound) before the page's own scripts run, so page code that replaces
  // JSON, Function.prototype.call, the message handler or Promise.prototype.then never sees the key.
  return R"JS((function () {
  "use strict";
  if (window.__LUMO_INTERNALS__) return;
  var KEY = )JS" + Json(std::string(invoke_key)).dump() + R"JS(;
  var GLOBAL = )JS" + std::string(global_interface ? "true" : "false") + R"JS(;
  var stringify = JSON.stringify, parse = JSON.parse, call = Function.prototype.call;
  var callThen = call.bind(Promise.prototype.then), tag = call.bind(Object.prototype.toString);
  var reject_ = Promise.reject.bind(Promise), fromCharCode = String.fromCharCode.apply.bind(String.fromCharCode);
  var btoa_ = btoa, isView = ArrayBuffer.isView, U8 = Uint8Array;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.)JS" +
         std::string(bridge_channel) + R"JS(;
  var post = channel && channel.postMessage.bind(channel);
  var TAIL = ',"key":' + stringify(KEY) + "}";
  function base64(bytes) {
    var s = "";
    for (var i = 0; i < bytes.length; i += 0x8000) s += fromCharCode(null, bytes.subarray(i, i + 0x8000));
    return btoa_(s);
  }
  // The engine rejects with an Error: ours carry "!" and the error text's JSON, any other is the
  // engine's own (the call could not be posted).
  function failed(e) {
    var message = e && e.message, text;
    if (typeof message === "string" && message.charCodeAt(0) === 33) {
      try { text = parse(message.slice(1)); } catch (x) { text = message; }
      throw text;
    }
    throw String(message || e);
  }
  // The answer is the value itself, or an object's or array's JSON text alone in an array. The
  // native side rejects a call it drops unanswered; an empty reply is the engine's own.
  function answered(value) {
    if (typeof value === "object" && value !== null) return parse(value[0]);
    if (value === undefined) throw "command was not answered";
    return value;
  }
  function invoke(cmd, args) {
    var name, text;
    try {
      name = String(cmd);
      text = '{"cmd":' + stringify(name);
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
      text += TAIL;
    } catch (e) { return reject_(String(e)); }
    if (!post) return reject_("command channel unavailable");
    return callThen(post(text), answered, failed);
  }
)JS" + page_interface();
}

std::string bridge_frame_script(bool global_interface) {
  // A frame holds no key and posts nothing itself: a frame of the top page's origin calls through
  // the top page's invoke, which the top page's address admits; any other frame cannot reach it
  // and is refused here.
  return R"JS((function () {
  "use strict";
  if (window === window.top || window.__LUMO_INTERNALS__) return;
  var GLOBAL = )JS" + std::string(global_interface ? "true" : "false") + R"JS(;
  function invoke(cmd, args) {
    var top = null;
    try { top = window.top.__LUMO_INTERNALS__; } catch (e) {}
    if (top && typeof top.invoke === "function") return top.invoke(cmd, args);
    return Promise.reject("Command " + String(cmd) + " not allowed by ACL");
  }
)JS" + page_interface();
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

Result<InvokePayload> read_payload(std::optional<std::string_view> args, std::optional<std::string_view> bytes);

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
  std::optional<std::string_view> args, bytes;
  if (middle.starts_with(kArgs)) {
    args = middle.substr(kArgs.size());
  } else if (middle.starts_with(kBytes)) {
    bytes = plain_string(middle.substr(kBytes.size()));
    if (!bytes || bytes->size() + 2 + kBytes.size() != middle.size()) return std::nullopt;
  } else if (!middle.empty()) {
    return std::nullopt;
  }
  auto payload = read_payload(args, bytes);
  if (!payload && args) return std::nullopt;  // not one JSON value there: let the general reader say why
  if (!payload) return fail(payload.error());
  return BridgeMessage{std::string(*cmd), std::string(*key), std::move(*payload)};
}

Result<InvokePayload> read_payload(std::optional<std::string_view> args, std::optional<std::string_view> bytes) {
  if (bytes) {
    auto decoded = crypto::base64_decode(*bytes);
    if (!decoded) return fail("command message with malformed bytes: " + decoded.error());
    return InvokePayload(std::move(*decoded));
  }
  if (args) {
    auto value = json::parse_dom(*args);
    if (!value) return fail(value.error());
    return InvokePayload(std::move(*value));
  }
  return InvokePayload(Json::object());
}

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  if (auto plain = read_plain_envelope(text)) return std::move(*plain);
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
    auto payload = read_payload(std::nullopt, bytes->get_ref<const std::string&>());
    if (!payload) return fail(payload.error());
    m.payload = std::move(*payload);
  } else if (auto args = j.find("args"); args != j.end()) {
    m.payload = std::move(*args);
  } else {
    m.payload = Json::object();
  }
  return m;
}

std::string bridge_error_message(std::string_view text) {
  return "!" + Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace lumo::framework
