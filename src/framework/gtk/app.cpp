// The application and the command channel on GTK 3 + WebKitGTK 4.1: start, the event loop,
// building windows and dispatching page calls.
#include "framework/admission.hpp"
#include "framework/app.hpp"
#include "framework/core_window.hpp"
#include "framework/gtk/icon.hpp"
#include "framework/gtk/session_bus.hpp"
#include "framework/gtk/web_app.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/page_bridge.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace lumo::framework {
namespace gtk {
namespace {

// The folder of the page-bridge extension: <prefix>/lib/… beside an installed <prefix>/bin program,
// or the build tree's for a program that runs from inside the build tree (and only then).
Result<std::string> page_extension_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the program's own file: " + ec.message());
  std::vector<fs::path> candidates{exe.parent_path().parent_path() / LUMO_PAGE_EXTENSION_INSTALL_SUBDIR};
  const fs::path build = fs::weakly_canonical(LUMO_PAGE_EXTENSION_BUILD_ROOT, ec);  // as /proc gives paths
  if (auto rel = exe.lexically_relative(build); !rel.empty() && *rel.begin() != "..")
    candidates.push_back(build / LUMO_PAGE_EXTENSION_BUILD_SUBDIR);
  for (const auto& dir : candidates)
    if (fs::is_regular_file(dir / LUMO_PAGE_EXTENSION_FILE, ec)) return dir.string();
  return fail(std::string("the page bridge extension ") + LUMO_PAGE_EXTENSION_FILE + " is missing beside " +
              exe.string());
}

}  // namespace

void WebApp::dispatch(WebWindow& window, WebKitUserMessage* call_message, std::string_view text) {
  auto message = parse_bridge_message(text);
  if (!message) {
    std::fprintf(stderr, "ignored a malformed command message: %s\n", message.error().c_str());
    drop_call(call_message);
    return;
  }
  const std::string& page = window.committed_url();
  std::optional<std::string_view> key;
  if (message->key) key = *message->key;
  Admission verdict = acl_.decide({message->command, window.label(), page, key, window.committed_page()});
  if (verdict.verdict == Admission::Verdict::Drop) {
    std::fprintf(stderr, "ignored command %s without this run's invoke key\n", message->command.c_str());
    drop_call(call_message);
    return;
  }
  auto responder = std::make_shared<WebResponder>(*this, call_message, message->command);
  if (verdict.verdict == Admission::Verdict::Reject) return responder->reject(verdict.error);

  InvokeCall call{message->command, std::move(message->payload), window.shared_from_this(), this, responder};
  bool handled = false;
  if (verdict.verdict == Admission::Verdict::Plugin) {
    if (verdict.plugin == "window") {
      handled = handle_core_window_command(*this, verdict.plugin_command, call);
    } else {
      for (auto& p : plugins_)
        if (p->name() == verdict.plugin) handled = p->handle(verdict.plugin_command, call);
    }
  } else if (handler_) {
    handled = handler_(std::move(call));
  }
  if (!handled) responder->reject(not_found_text(message->command));
}

Result<WindowPtr> WebApp::build_window(const WindowConfig& config) {
  if (!on_main_thread()) return fail("windows are built on the main thread");
  if (get_window(config.label)) return fail("a window with label `" + config.label + "` already exists");
  std::string address;
  switch (config.url.kind) {
    case WindowUrl::Kind::App:
      address = ctx_.main_page_url;
      break;
    case WindowUrl::Kind::CustomProtocol:
    case WindowUrl::Kind::External:
      address = config.url.value;
      break;
  }
  if (address.empty()) return fail("window `" + config.label + "` has no page address");
  auto window = std::make_shared<WebWindow>(*this, config.label);
  windows_.push_back(window);
  ever_had_window_ = true;
  if (auto s = window->create(config, address); !s) {
    windows_.pop_back();
    return fail(s.error());
  }
  return WindowPtr(window);
}

void WebApp::window_destroyed(WebWindow* window) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& w) { return w.get() == window; });
  if (it == windows_.end()) return;
  std::string label = window->label();
  windows_.erase(it);
  // Waiters and the last-window check run from the loop, outside GTK's destroy emission.
  run_on_main_thread([this, label] {
    std::vector<std::function<void()>> ready;
    if (!get_window(label)) {
      decltype(gone_waiters_) waiting;
      for (auto& w : gone_waiters_) {
        if (w.first == label) ready.push_back(std::move(w.second));
        else waiting.push_back(std::move(w));
      }
      gone_waiters_ = std::move(waiting);
    }
    for (auto& fn : ready) fn();
    if (windows_.empty()) exit(0);
  });
}

int WebApp::run(std::function<Status(App&)> setup) {
  std::string id = ctx_.identifier.empty() ? "lumo" : ctx_.identifier;
  g_set_prgname(id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) Builder::fatal("cannot start the event loop: no display");
  gtk::set_default_window_icon(ctx_.icon_images);

  // Plugins first, in registration order: the single-instance check ends a second start here.
  for (auto& p : plugins_) {
    if (auto s = p->init(*this); !s) Builder::fatal("plugin " + p->name() + " failed: " + s.error());
    if (exit_requested_) return exit_code_;
  }

  gtk::settle_session_bus(std::chrono::seconds(3));

  // The pages' cookies and storage live under folders named after the identifier.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                   "base-cache-directory", cache_dir, nullptr);
  // Persistent cookies beside the rest (session cookies stay in memory).
  gchar* cookie_file = g_build_filename(data_dir, "cookies.sqlite", nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data), cookie_file,
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_free(cookie_file);
  g_free(data_dir);
  g_free(cache_dir);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  settings_ = webkit_settings_new();
  // Software rendering: markedly less memory per web view, and the same result under X servers
  // without GL.
  webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  frame_script_ = bridge_frame_script(ctx_.global_page_interface);
  // The web processes load the page-bridge extension, which gets the page script and the key.
  auto extension_dir = page_extension_dir();
  if (!extension_dir) Builder::fatal(extension_dir.error());
  webkit_web_context_set_web_extensions_directory(web_context_, extension_dir->c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      web_context_, g_variant_new("(sss)", bridge_key_tail(key_).c_str(),
                                  bridge_page_script(ctx_.global_page_interface).c_str(),
                                  bridge_frame_lock_script().c_str()));

  struct SetupCall {
    WebApp* app;
    std::function<Status(App&)> hook;
  };
  auto* call = new SetupCall{this, std::move(setup)};
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer user) -> gboolean {
        auto* c = static_cast<SetupCall*>(user);
        if (c->hook) {
          if (auto s = c->hook(*c->app); !s) Builder::fatal("setup failed: " + s.error());
        }
        c->app->setup_done_ = true;
        auto held = std::move(c->app->after_setup_);
        for (auto& fn : held) fn();
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer user) { delete static_cast<SetupCall*>(user); });

  loop_running_ = true;
  if (!exit_requested_) gtk_main();
  loop_running_ = false;
  return exit_code_;
}

}  // namespace gtk

int Builder::run(Context context) {
  // The application lives until the process ends: answers and callbacks may still refer to it.
  auto* app = new gtk::WebApp(std::move(context), std::move(states_), std::move(plugins_), std::move(handler_), invoke_key_);
  return app->run(std::move(setup_));
}

}  // namespace lumo::framework
