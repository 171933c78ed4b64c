#include "framework/page_bridge.hpp"

#include "common/crypto/crypto.hpp"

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
  // The key lives only in this closure. Every built-in that touches a message is taken before the
  // page's own scripts run, and the message has no prototype, so page code that replaces JSON,
  // Reflect or the message handler, or adds Object.prototype.toJSON, never sees the key.
  return R"JS((function () {
  "use strict";
  if (window.__LUMO_INTERNALS__) return;
  var KEY = )JS" + Json(std::string(invoke_key)).dump() + R"JS(;
  var GLOBAL = )JS" + std::string(global_interface ? "true" : "false") + R"JS(;
  var stringify = JSON.stringify, parse = JSON.parse, apply = Reflect.apply, create = Object.create;
  var Promise_ = Promise, then = Promise.prototype.then, fromCharCode = String.fromCharCode, btoa_ = btoa;
  var toString_ = Object.prototype.toString, isView = ArrayBuffer.isView, U8 = Uint8Array;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.)JS" +
         std::string(bridge_channel) + R"JS(;
  var post = channel && channel.postMessage;
  function base64(bytes) {
    var s = "";
    for (var i = 0; i < bytes.length; i += 0x8000) s += apply(fromCharCode, null, bytes.subarray(i, i + 0x8000));
    return btoa_(s);
  }
  function invoke(cmd, args) {
    return new Promise_(function (resolve, reject) {
      var name = String(cmd);
      var msg = create(null);
      msg.cmd = name;
      var text;
      try {
        // Raw bytes, also from a frame's realm (whose constructors differ from these).
        if (apply(toString_, args, []) === "[object ArrayBuffer]") args = new U8(args);
        else if (isView(args)) args = new U8(args.buffer, args.byteOffset, args.byteLength);
        if (args instanceof U8) msg.bytes = base64(args);
        else msg.args = args === undefined ? {} : args;
        msg.key = KEY;
        text = stringify(msg);
      } catch (e) { reject(String(e)); return; }
      if (!post) { reject("command channel unavailable"); return; }
      apply(then, apply(post, channel, [text]), [function (raw) {
        var answer;
        try { answer = typeof raw === "string" ? parse(raw) : raw; } catch (e) { answer = null; }
        if (answer && answer.ok === true) resolve(answer.value);
        else if (answer && answer.ok === false) reject(answer.error);
        else reject("command " + name + " was not answered");
      }, function (e) { reject(String(e && e.message || e)); }]);
    });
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

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("malformed command message");
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return fail("command message without a command name");
  BridgeMessage m;
  m.command = cmd->get<std::string>();
  if (auto key = j.find("key"); key != j.end() && key->is_string()) m.key = key->get<std::string>();
  if (auto bytes = j.find("bytes"); bytes != j.end()) {
    if (!bytes->is_string()) return fail("command message with malformed bytes");
    auto decoded = crypto::base64_decode(bytes->get_ref<const std::string&>());
    if (!decoded) return fail("command message with malformed bytes: " + decoded.error());
    m.payload = std::move(*decoded);
  } else if (auto args = j.find("args"); args != j.end()) {
    m.payload = std::move(*args);
  } else {
    m.payload = Json::object();
  }
  return m;
}

std::string bridge_answer(bool ok, const Json& value_or_error) {
  Json answer = Json::object();
  answer["ok"] = ok;
  answer[ok ? "value" : "error"] = value_or_error;
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace lumo::framework
