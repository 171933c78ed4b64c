// Linux: the freedesktop file manager interface (org.freedesktop.FileManager1) on the session bus
// when one is there, else xdg-open on the folder.
#ifdef __linux__
#include "shell/studio/file_manager.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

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

// True when a file manager took the request.
bool show_over_bus(const std::filesystem::path& path, bool is_file) {
  const std::string address = session_bus_address();
  if (address.empty()) return false;
  GError* raw = nullptr;
  // The bus greeting (Hello) is sent by hand rather than by G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
  // whose greeting waits 25 seconds on a bus that does not answer; this runs on the main thread.
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_dbus_connection_new_for_address_sync(
      address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &raw));
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!bus) return false;

  raw = nullptr;
  GVariant* hello = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "Hello", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, kHelloTimeoutMs, nullptr, &raw);
  error.reset(raw);
  if (hello) g_variant_unref(hello);

  std::unique_ptr<gchar, GFree> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  bool shown = false;
  if (hello && uri) {
    const gchar* uris[] = {uri.get(), nullptr};
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        is_file ? "ShowItems" : "ShowFolders", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kBusCallTimeoutMs, nullptr, &raw);
    error.reset(raw);
    if (reply) g_variant_unref(reply);
    // A late answer still means the request was delivered; a second window from xdg-open would
    // only be in the way.
    shown = reply != nullptr || g_error_matches(raw, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  }
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return shown;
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
  if (show_over_bus(absolute, is_file)) return {};
  return spawn_xdg_open(is_file ? absolute.parent_path() : absolute);
}

}  // namespace lumo::studio
#endif
