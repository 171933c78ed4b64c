/*
 * Decodes each PNG with its own pixbuf loader and makes the pictures that decode GTK's default
 * icon list for all windows.
 */
#include "framework/gtk/icon.hpp"

#include <gtk/gtk.h>

#include <cstdio>

namespace lumo::framework::gtk {

void set_default_window_icon(const std::vector<std::string_view>& images) {
  GList* icons = nullptr;
  for (std::string_view png : images) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // A loader that cannot be made stops the loop, skipping later images.
    if (!loader) break;
    GError* error = nullptr;
    const bool decoded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
                         gdk_pixbuf_loader_close(loader, &error);
    if (decoded) {
      // The pixbuf belongs to the loader, so the list takes its own reference, released by
      // g_list_free_full.
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(pixbuf));
    } else {
      std::fprintf(stderr, "application icon: %s\n", error ? error->message : "cannot decode an image");
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (error) g_error_free(error);
    g_object_unref(loader);
  }
  if (icons) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace lumo::framework::gtk
