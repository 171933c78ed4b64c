// Loaded by WebKit into every web process of the program. It gives the top frame of each page the
// command bridge: the program's page script (handed over at start with the invoke key) receives a
// native `send(text, answer)`, which posts a call's text, closed here with the key, to the web view
// as a user message, and hands the view's reply to that call's own `answer`. A call is answered in
// the document that made it, wherever that document is by then (shown, kept for going back, gone).
// The key never enters a page. Every other frame gets, in each new script context, the lock that
// keeps a frame of the top frame's origin from setting `document.domain`.
#include "framework/page_extension.hpp"

#include "framework/gtk/page_extension/navigation_guard.hpp"

#include <webkit2/webkit-web-extension.h>

#include <string>

namespace {

using lumo::framework::page_extension::AnswerKind;

struct Setup {
  std::string key_tail;  // `,"key":"…"}`, closing a call's text
  std::string script;    // (function (send) { … })
  std::string frame_lock;  // run in every other frame's context
};
Setup* setup = nullptr;

// What one document's `send` posts through: its page, which may go before the document's script
// context does.
struct Channel {
  GWeakRef page;
};

struct Pending {
  JSCValue* answer;  // the calling document's function for this call
};

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  guint32 kind = static_cast<guint32>(AnswerKind::NotAnswered);
  const char* text = "";
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) g_variant_get(params, "(u&s)", &kind, &text);
  JSCValue* done = jsc_value_function_call(pending->answer, G_TYPE_UINT, kind, G_TYPE_STRING, text, G_TYPE_NONE);
  if (done) g_object_unref(done);
  if (reply) g_object_unref(reply);
  g_object_unref(pending->answer);
  delete pending;
}

void send(const char* text, JSCValue* answer, gpointer user) {
  auto* channel = static_cast<Channel*>(user);
  if (!text || !answer || !jsc_value_is_function(answer)) return;
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&channel->page));
  if (!page) return;
  std::string call = text;
  call += setup->key_tail;
  WebKitUserMessage* message =
      webkit_user_message_new(lumo::framework::page_extension::kCallMessage, g_variant_new_string(call.c_str()));
  webkit_web_page_send_message_to_view(page, message, nullptr, &on_answer,
                                       new Pending{JSC_VALUE(g_object_ref(answer))});
  g_object_unref(page);
}

void free_channel(gpointer data) {
  auto* channel = static_cast<Channel*>(data);
  g_weak_ref_clear(&channel->page);
  delete channel;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!webkit_frame_is_main_frame(frame)) {
    JSCValue* done = jsc_context_evaluate(context, setup->frame_lock.c_str(), static_cast<gssize>(setup->frame_lock.size()));
    if (done) g_object_unref(done);
    jsc_context_clear_exception(context);
    g_object_unref(context);
    return;
  }
  auto* channel = new Channel;
  g_weak_ref_init(&channel->page, page);
  JSCValue* native_send = jsc_value_new_function(context, "send", G_CALLBACK(&send), channel, &free_channel,
                                                 G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue* script = jsc_context_evaluate(context, setup->script.c_str(), static_cast<gssize>(setup->script.size()));
  JSCValue* done = jsc_value_is_function(script) ? jsc_value_function_call(script, JSC_TYPE_VALUE, native_send, G_TYPE_NONE)
                                                 : nullptr;
  if (!done || jsc_context_get_exception(context)) {
    g_printerr("the page bridge could not be set up in %s\n", webkit_frame_get_uri(frame));
    jsc_context_clear_exception(context);
  }
  if (done) g_object_unref(done);
  g_object_unref(script);
  g_object_unref(native_send);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* data) {
  lumo::framework::page_extension::guard_navigation(extension);
  auto* value = const_cast<GVariant*>(data);
  if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE("(sss)"))) return;
  const char* key_tail = nullptr;
  const char* script = nullptr;
  const char* frame_lock = nullptr;
  g_variant_get(value, "(&s&s&s)", &key_tail, &script, &frame_lock);
  setup = new Setup{key_tail, script, frame_lock};
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(&on_window_object_cleared), nullptr);
}
