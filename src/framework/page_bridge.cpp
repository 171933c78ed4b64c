#include "framework/page_bridge.hpp"

#include "common/crypto/crypto.hpp"

namespace lumo::framework {

std::string bridge_init_script(std::string_view invoke_key, bool global_interface) {
  // The key lives only in this closure: page scripts reach it only through invoke().
  std::string script = R"JS((function () {
  if (window.__LUMO_INTERNALS__) return;
  var KEY = )JS" + Json(std::string(invoke_key)).dump() + R"JS(;
  var GLOBAL = )JS" + std::string(global_interface ? "true" : "false") + R"JS(;
  function channel() {
    return window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.)JS" +
                       std::string(bridge_channel) + R"JS(;
  }
  function base64(bytes) {
    var s = "";
    for (var i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var msg = { cmd: String(cmd), key: KEY };
      if (args instanceof ArrayBuffer) args = new Uint8Array(args);
      else if (ArrayBuffer.isView(args) && !(args instanceof Uint8Array))
        args = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      if (args instanceof Uint8Array) msg.bytes = base64(args);
      else msg.args = args === undefined ? {} : args;
      var text;
      try { text = JSON.stringify(msg); } catch (e) { reject(String(e)); return; }
      var ch = channel();
      if (!ch) { reject("command channel unavailable"); return; }
      ch.postMessage(text).then(function (raw) {
        var answer;
        try { answer = typeof raw === "string" ? JSON.parse(raw) : raw; } catch (e) { answer = null; }
        if (answer && answer.ok === true) resolve(answer.value);
        else if (answer && answer.ok === false) reject(answer.error);
        else reject("command " + msg.cmd + " was not answered");
      }, function (e) { reject(String(e && e.message || e)); });
    });
  }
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
      openUrl: function (url, openWith) { return plugin("opener", "open_url", { url: url, with: openWith }); },
      revealItemInDir: function (path) { return plugin("opener", "reveal_item_in_dir", { path: path }); }
    })
  }) });
})();
)JS";
  return script;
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
