// The web-process side of the top frame's navigations. The view tells each page, before every
// navigation, whether the top frame may take that address whichever frame asked, and which origin
// its top document keeps in this process. The main resource of a top-level load is stopped here,
// before it is sent, when a frame of another origin than the top document's started it without
// leave (a page cannot take over the window from inside a frame), or when it leaves the origin
// that this process keeps (the view then loads it in a process of its own).
#include "framework/gtk/page_extension/navigation_guard.hpp"

#include "framework/page_extension.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace lumo::framework::page_extension {
namespace {

struct Guard {
  std::string keep;                 // the address whose origin the top document keeps; "" for none
  std::vector<std::string> leaves;  // addresses the top frame may take whichever frame asked
};

constexpr const char* kGuardKey = "lumo-navigation-guard";
constexpr std::size_t kMaxLeaves = 16;

Guard& guard_of(WebKitWebPage* page) {
  auto* guard = static_cast<Guard*>(g_object_get_data(G_OBJECT(page), kGuardKey));
  if (!guard) {
    guard = new Guard;
    g_object_set_data_full(G_OBJECT(page), kGuardKey, guard, [](gpointer g) { delete static_cast<Guard*>(g); });
  }
  return *guard;
}

// The address without its fragment, which no request carries.
std::string without_fragment(const char* address) {
  std::string s = address ? address : "";
  if (auto hash = s.find('#'); hash != std::string::npos) s.resize(hash);
  return s;
}

// "scheme://host:port" of an http(s) address; "" (no origin to share) for any other.
std::string origin_of(const char* address) {
  if (!address) return "";
  GUri* uri = g_uri_parse(address, G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return "";
  std::string out;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme && host && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0)) {
    gchar* s = g_ascii_strdown(scheme, -1);
    gchar* h = g_ascii_strdown(host, -1);
    int port = g_uri_get_port(uri);
    if (port < 0) port = std::strcmp(s, "https") == 0 ? 443 : 80;
    out = std::string(s) + "://" + h + ":" + std::to_string(port);
    g_free(s);
    g_free(h);
  }
  g_uri_unref(uri);
  return out;
}

// The address of the document that the top frame shows, asked of the document itself in a script
// world of the extension's own, which no page script reaches (while a load is under way the frame
// already gives the address it is loading, and a document back from the page cache is not
// announced).
std::string top_document(WebKitWebPage* page) {
  static WebKitScriptWorld* world = webkit_script_world_new();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // the one way to the top frame that 4.1 offers
  WebKitFrame* top = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCContext* context = webkit_frame_get_js_context_for_script_world(top, world);
  if (!context) return "";
  std::string out;
  if (JSCValue* href = jsc_context_evaluate(context, "location.href", -1)) {
    if (jsc_value_is_string(href)) {
      gchar* text = jsc_value_to_string(href);
      out = text;
      g_free(text);
    }
    g_object_unref(href);
  }
  g_object_unref(context);
  return out;
}

gboolean on_view_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kNavigationMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(sbs)"))) {
    const char* address = nullptr;
    const char* keep = nullptr;
    gboolean any_frame = FALSE;
    g_variant_get(params, "(&sb&s)", &address, &any_frame, &keep);
    Guard& guard = guard_of(page);
    guard.keep = keep;
    if (any_frame) {
      guard.leaves.push_back(without_fragment(address));
      if (guard.leaves.size() > kMaxLeaves) guard.leaves.erase(guard.leaves.begin());
    }
  }
  webkit_user_message_send_reply(message, webkit_user_message_new(kNavigationMessage, nullptr));
  return TRUE;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  // The top frame's main resource: the page's address moves to it when its load starts, and on
  // to each redirect's target.
  const std::string address = without_fragment(webkit_uri_request_get_uri(request));
  const std::string page_address = without_fragment(webkit_web_page_get_uri(page));
  const bool top = address == page_address ||
                   (redirected && without_fragment(webkit_uri_response_get_uri(redirected)) == page_address);
  if (!top || address.empty()) return FALSE;
  Guard& guard = guard_of(page);

  if (!redirected) {
    auto leave = std::find(guard.leaves.begin(), guard.leaves.end(), address);
    if (leave != guard.leaves.end()) {
      guard.leaves.erase(leave);
    } else {
      // Started by a document without leave: it must be the top document itself, which its
      // referrer tells (a frame of another origin cannot claim the top document's).
      SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
      const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
      const std::string top_origin = origin_of(top_document(page).c_str());
      if (top_origin.empty() || origin_of(referrer) != top_origin) {
        g_printerr("refused a navigation of the top frame to %s started by %s\n", address.c_str(),
                   referrer ? referrer : "a document without a referrer");
        webkit_web_page_send_message_to_view(page, webkit_user_message_new(kRefusedMessage, nullptr), nullptr, nullptr,
                                             nullptr);
        return TRUE;
      }
    }
  }

  if (!guard.keep.empty() && address != "about:blank" && origin_of(address.c_str()) != origin_of(guard.keep.c_str())) {
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(kLeaveMessage, g_variant_new_string(address.c_str())),
                                         nullptr, nullptr, nullptr);
    return TRUE;
  }
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(&on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(&on_view_message), nullptr);
}

}  // namespace

void guard_navigation(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);

}

}  // namespace lumo::framework::page_extension
