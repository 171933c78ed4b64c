// Loaded into the program by the benchmarks (LD_PRELOAD): every content manager the program makes
// gets a bare message handler "bare", which answers each message
// with the value it carried ("mark" with the monotonic clock in microseconds, "value" with a new
// string, as the program answers a text). The page can then time the command channel against a
// bare native round trip in the same web view.
#include <webkit2/webkit2.h>

#include <dlfcn.h>

namespace {

gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    bool mark = g_strcmp0(text, "mark") == 0;
    bool fresh = g_strcmp0(text, "value") == 0;
    g_free(text);
    if (fresh) {
      JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "11.0.0");
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      return TRUE;
    }
    if (mark) {
      JSCValue* now = jsc_value_new_number(jsc_value_get_context(value), static_cast<double>(g_get_monotonic_time()));
      webkit_script_message_reply_return_value(reply, now);
      g_object_unref(now);
      return TRUE;
    }
  }
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

}  // namespace

extern "C" WebKitUserContentManager* webkit_user_content_manager_new() {
  using Fn = WebKitUserContentManager* (*)();
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "webkit_user_content_manager_new"));
  WebKitUserContentManager* manager = real();
  g_signal_connect(manager, "script-message-with-reply-received::bare", G_CALLBACK(echo), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
  return manager;
}
