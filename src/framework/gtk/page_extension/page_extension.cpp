// Loaded by WebKit into every web process of the program. It gives the top frame of each page the
// command bridge: the program's page script (handed over at start with the invoke key) receives a
// native `send`, which posts a call's text, closed here with the key, to the web view as a user message;
// the view's answer settles the call through the script's `settle`. The key never enters a page.
#include "framework/page_extension.hpp"

#include "framework/gtk/page_extension/navigation_guard.hpp"

#include <webkit2/webkit-web-extension.h>

#include <string>

namespace {

using lumo::framework::page_extension::AnswerKind;

struct Setup {
  std::string key_tail;  // `,"key":"…"}`, closing a call's text
  std::string script;    // (function (send) { … return settle; })
};
Setup* setup = nullptr;

// The top frame's current `settle`, kept on its page; replaced when the frame gets a new window.
constexpr const char* kSettleKey = "lumo-settle";

JSCValue* current_settle(WebKitWebPage* page) {
  return static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), kSettleKey));
}

struct Pending {
  JSCValue* settle;  // that of the window that made the call
  double id;
};

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  guint32 kind = static_cast<guint32>(AnswerKind::NotAnswered);
  const char* text = "";
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) g_variant_get(params, "(u&s)", &kind, &text);
  JSCValue* done =
      jsc_value_function_call(pending->settle, G_TYPE_DOUBLE, pending->id, G_TYPE_UINT, kind, G_TYPE_STRING, text, G_TYPE_NONE);
  if (done) g_object_unref(done);
  if (reply) g_object_unref(reply);
  g_object_unref(pending->settle);
  delete pending;
}

void send(double id, const char* text, gpointer user) {
  auto* page = static_cast<WebKitWebPage*>(user);
  JSCValue* settle = current_settle(page);
  if (!settle || !text) return;
  std::string call = text;
  call += setup->key_tail;
  WebKitUserMessage* message =
      webkit_user_message_new(lumo::framework::page_extension::kCallMessage, g_variant_new_string(call.c_str()));
  webkit_web_page_send_message_to_view(page, message, nullptr, &on_answer,
                                       new Pending{JSC_VALUE(g_object_ref(settle)), id});
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* native_send = jsc_value_new_function(context, "send", G_CALLBACK(&send), page, nullptr, G_TYPE_NONE, 2,
                                                 G_TYPE_DOUBLE, G_TYPE_STRING);
  JSCValue* script = jsc_context_evaluate(context, setup->script.c_str(), static_cast<gssize>(setup->script.size()));
  JSCValue* settle = jsc_value_is_function(script)
                         ? jsc_value_function_call(script, JSC_TYPE_VALUE, native_send, G_TYPE_NONE)
                         : nullptr;
  if (settle && jsc_value_is_function(settle)) {
    g_object_set_data_full(G_OBJECT(page), kSettleKey, settle, g_object_unref);
  } else {
    if (settle) g_object_unref(settle);
    g_object_set_data(G_OBJECT(page), kSettleKey, nullptr);
    g_printerr("the page bridge could not be set up in %s\n", webkit_frame_get_uri(frame));
  }
  g_object_unref(script);
  g_object_unref(native_send);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* data) {
  lumo::framework::page_extension::guard_navigation(extension);
  auto* value = const_cast<GVariant*>(data);
  if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE("(ss)"))) return;
  const char* key_tail = nullptr;
  const char* script = nullptr;
  g_variant_get(value, "(&s&s)", &key_tail, &script);
  setup = new Setup{key_tail, script};
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(&on_window_object_cleared), nullptr);
}
