#include "framework/gtk/session_bus.hpp"

#include <gio/gio.h>

#include <cstdio>

namespace lumo::framework::gtk {
namespace {

struct Probe {
  bool done = false;
  GDBusConnection* bus = nullptr;
};

// Runs `ctx` until the probe is done or `limit` has passed; returns whether it is done.
bool run_until_done(GMainContext* ctx, Probe& probe, std::chrono::milliseconds limit) {
  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer, [](gpointer user) -> gboolean {
        *static_cast<bool*>(user) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer, ctx);
  while (!probe.done && !expired) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  return probe.done;
}

}  // namespace

bool settle_session_bus(std::chrono::milliseconds limit) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  // Owned by the callback's side: a probe given up on may still be answered later.
  auto* probe = new Probe;
  GCancellable* cancel = g_cancellable_new();
  g_bus_get(
      G_BUS_TYPE_SESSION, cancel,
      [](GObject*, GAsyncResult* result, gpointer user) {
        auto* p = static_cast<Probe*>(user);
        p->bus = g_bus_get_finish(result, nullptr);  // kept: GLib's shared connection for later users
        p->done = true;
      },
      probe);
  bool answered = run_until_done(ctx, *probe, limit);
  if (!answered) {
    g_cancellable_cancel(cancel);
    // A cancelled connect ends promptly; only then may the probe go.
    if (!run_until_done(ctx, *probe, limit)) probe = nullptr;  // left to the late callback, never freed
  }
  const bool connected = probe && probe->bus;
  // A bus that refused at once is refused at once later too; only a silent one is left out.
  if (!answered && !connected) {
    std::fprintf(stderr, "the session bus did not answer; going on without it\n");
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
  }
  delete probe;
  g_object_unref(cancel);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return connected;
}

}  // namespace lumo::framework::gtk
