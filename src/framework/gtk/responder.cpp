// Answering page calls on GTK: the reply to the extension's message, or the word that none comes.
#include "framework/gtk/web_app.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/page_bridge.hpp"
#include "framework/page_extension.hpp"

namespace lumo::framework::gtk {

void WebResponder::answer(bool ok, Json value) {
  if (answered_.exchange(true)) return;
  WebKitUserMessage* message = std::exchange(message_, nullptr);
  auto [kind, text] = bridge_answer(ok, value);
  auto deliver = [message, kind, text = std::move(text)] {
    auto* params = g_variant_new("(us)", static_cast<guint32>(kind), text.c_str());
    webkit_user_message_send_reply(message, webkit_user_message_new(page_extension::kAnswerMessage, params));
    g_object_unref(message);
  };
  if (app_.on_main_thread()) deliver();
  else app_.run_on_main_thread(std::move(deliver));
}

WebResponder::~WebResponder() {
  // Never answered: the page's call is rejected as such.
  if (!answered_) reject("command " + command_ + " was not answered");
}

void drop_call(WebKitUserMessage* message) {
  auto* params = g_variant_new("(us)", static_cast<guint32>(page_extension::AnswerKind::Dropped), "");
  webkit_user_message_send_reply(message, webkit_user_message_new(page_extension::kAnswerMessage, params));
}

}  // namespace lumo::framework::gtk
