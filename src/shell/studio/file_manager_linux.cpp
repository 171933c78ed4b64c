// Linux: the freedesktop file manager interface (org.freedesktop.FileManager1) on the session bus
// when one is there, else xdg-open on the folder. The bus is never waited for by the caller.
#ifdef __linux__
#include "shell/studio/file_manager.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

namespace lumo::studio {
namespace {

// A file manager that is started on demand may take a moment before it answers.
constexpr int kBusCallTimeoutMs = 5000;
constexpr int kHelloTimeoutMs = 2000;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

// The session bus address from the environment or the usual per-user socket. Never autolaunch a
// bus: with none there, xdg-open does the job.
std::string session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
    const std::string socket = std::string(dir) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      std::unique_ptr<gchar, GFree> escaped(g_dbus_address_escape_value(socket.c_str()));
      return std::string("unix:path=") + escaped.get();
    }
  }
  return {};
}

// One request to the file manager, carried out on a thread of its own with a private main context.
struct BusRequest {
  std::string uri;
  bool is_file = false;
  GMainLoop* loop = nullptr;
  GCancellable* greeting = nullptr;  // cancelled when connecting and the greeting take too long
  GDBusConnection* bus = nullptr;
  bool shown = false;

  void done() { g_main_loop_quit(loop); }

  static void on_connected(GObject*, GAsyncResult* result, gpointer user) {
    auto* self = static_cast<BusRequest*>(user);
    GError* raw = nullptr;
    self->bus = g_dbus_connection_new_for_address_finish(result, &raw);
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!self->bus) return self->done();
    // The greeting (Hello) is sent by hand rather than by G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
    // whose greeting waits 25 seconds on a bus that does not answer.
    g_dbus_connection_call(self->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello",
                           nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kHelloTimeoutMs, self->greeting,
                           &BusRequest::on_greeted, self);
  }

  static void on_greeted(GObject*, GAsyncResult* result, gpointer user) {
    auto* self = static_cast<BusRequest*>(user);
    GError* raw = nullptr;
    GVariant* hello = g_dbus_connection_call_finish(self->bus, result, &raw);
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!hello) return self->done();
    g_variant_unref(hello);
    const gchar* uris[] = {self->uri.c_str(), nullptr};
    g_dbus_connection_call(self->bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", self->is_file ? "ShowItems" : "ShowFolders",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs,
                           nullptr, &BusRequest::on_answered, self);
  }

  static void on_answered(GObject*, GAsyncResult* result, gpointer user) {
    auto* self = static_cast<BusRequest*>(user);
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(self->bus, result, &raw);
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (reply) g_variant_unref(reply);
    // A late answer still means the request was delivered; a second window from xdg-open would
    // only be in the way.
    self->shown = reply != nullptr || g_error_matches(raw, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    self->done();
  }
};

// True when a file manager took the request. Blocks for up to the two time-outs: run it off the
// main thread.
bool show_over_bus(const std::string& address, const std::filesystem::path& path, bool is_file) {
  std::unique_ptr<gchar, GFree> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) return false;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  BusRequest request{uri.get(), is_file, g_main_loop_new(context, FALSE), g_cancellable_new()};
  // A bus that takes the connection but never answers would hold the connection's set-up forever.
  GSource* timer = g_timeout_source_new(kHelloTimeoutMs);
  g_source_set_callback(
      timer,
      [](gpointer cancellable) -> gboolean {
        g_cancellable_cancel(G_CANCELLABLE(cancellable));
        return G_SOURCE_REMOVE;
      },
      request.greeting, nullptr);
  g_source_attach(timer, context);
  g_dbus_connection_new_for_address(address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                    request.greeting, &BusRequest::on_connected, &request);
  g_main_loop_run(request.loop);
  g_source_destroy(timer);
  g_source_unref(timer);
  if (request.bus) {
    g_dbus_connection_close_sync(request.bus, nullptr, nullptr);
    g_object_unref(request.bus);
  }
  g_object_unref(request.greeting);
  g_main_loop_unref(request.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return request.shown;
}

Status spawn_xdg_open(const std::filesystem::path& folder) {
  std::string arg = folder.string();
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), arg.data(), nullptr};
  GError* raw = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib double-forks, so the child is never our zombie and we do
  // not wait for it; descriptors other than the standard three are closed in the child.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &raw)) {
    std::unique_ptr<GError, GErrorFree> error(raw);
    return fail(error->message);
  }
  return {};
}

}  // namespace

Status show_in_file_manager(const std::filesystem::path& path, bool is_file) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::filesystem::path folder = is_file ? absolute.parent_path() : absolute;
  const std::string address = session_bus_address();
  if (address.empty()) return spawn_xdg_open(folder);
  // The file manager may be slow to answer, or the bus not answer at all: ask it on a thread of
  // its own and fall back to xdg-open from there, without holding up the caller.
  try {
    std::thread([address, absolute, is_file, folder] {
      if (show_over_bus(address, absolute, is_file)) return;
      if (auto started = spawn_xdg_open(folder); !started)
        std::fprintf(stderr, "open_folder: %s\n", started.error().c_str());
    }).detach();
  } catch (const std::system_error&) {
    return spawn_xdg_open(folder);
  }
  return {};
}

}  // namespace lumo::studio
#endif
