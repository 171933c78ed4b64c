// The GTK backend's window: a GTK window holding one web view. Shared by the files of gtk/.
#pragma once

#include "common/url/url.hpp"
#include "framework/app.hpp"
#include "framework/gtk/x11.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <deque>
#include <list>

namespace lumo::framework::gtk {

constexpr const char* closed_text = "window is closed";

class WebApp;

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(WebApp& app, std::string label) : app_(app), label_(std::move(label)) {}
  ~WebWindow() override {
    forget_requests();
    if (recovery_timer_) g_source_remove(recovery_timer_);
  }

  Status create(const WindowConfig& config, const std::string& address);

  const std::string& label() const override { return label_; }

  Status show() override {
    if (closed_) return fail(closed_text);
    gtk_widget_show(window_);
    return {};
  }
  Status hide() override {
    if (closed_) return fail(closed_text);
    gtk_widget_hide(window_);
    return {};
  }
  Status set_focus() override {
    if (closed_) return fail(closed_text);
    // Presenting a hidden window would also show it; focusing never shows a window here.
    if (!gtk_widget_get_visible(window_)) return {};
    // Brought to the user's desktop first: a window manager may refuse to activate one elsewhere.
    x11::move_to_current_desktop(gtk_widget_get_window(window_));
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  Status minimize() override {
    if (closed_) return fail(closed_text);
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  }
  Status unminimize() override {
    if (closed_) return fail(closed_text);
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Status maximize() override {
    if (closed_) return fail(closed_text);
    // Window managers refuse to maximize a window of fixed size: let it grow while maximized.
    maximize_pending_ = true;
    sync_resizable();
    // GTK hands new hints to the window manager at its next layout, after the request below, and
    // openbox would still see the fixed size then; set them on the X window first.
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
      GdkGeometry hints = size_hints(true);
      gdk_window_set_geometry_hints(gdk, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_maximize(GTK_WINDOW(window_));
    return {};
  }
  Status unmaximize() override {
    if (closed_) return fail(closed_text);
    maximize_pending_ = false;
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return {};
  }
  Result<bool> is_maximized() override {
    if (closed_) return fail(closed_text);
    return maximized_state();
  }
  Result<bool> is_minimized() override {
    if (closed_) return fail(closed_text);
    return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  Result<bool> is_visible() override {
    if (closed_) return fail(closed_text);
    return gtk_widget_get_visible(window_) != FALSE;
  }
  Result<bool> has_keyboard_focus() override {
    if (closed_) return fail(closed_text);
    // Asked of the X server where there is one: while a key grab is active (as during a global
    // hotkey's press) GTK already counts the window as inactive, although the focus has not moved.
    if (auto focused = x11::has_input_focus(gtk_widget_get_window(window_))) return *focused;
    return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
  }
  Result<bool> is_resizable() override {
    if (closed_) return fail(closed_text);
    return resizable_;
  }
  Status set_resizable(bool resizable) override {
    if (closed_) return fail(closed_text);
    resizable_ = resizable;
    sync_resizable();
    return {};
  }
  Status set_size(double width, double height) override {
    if (closed_) return fail(closed_text);
    if (!(width > 0) || !(height > 0)) return fail("invalid window size");
    width_ = width;
    height_ = height;
    sync_resizable();
    gtk_window_resize(GTK_WINDOW(window_), to_px(width), to_px(height));
    return {};
  }
  Result<std::pair<double, double>> inner_size() override {
    if (closed_) return fail(closed_text);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return std::pair<double, double>{w, h};
  }
  Status set_always_on_top(bool on_top) override {
    if (closed_) return fail(closed_text);
    gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
    return {};
  }
  Result<std::string> title() override {
    if (closed_) return fail(closed_text);
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(t ? t : "");
  }
  Status close() override;
  Status eval(std::string_view script) override {
    if (closed_) return fail(closed_text);
    // Until the first page has loaded, a script would run in the empty document that the page
    // replaces; hold it until then.
    if (!first_load_done_) {
      pending_evals_.emplace_back(script);
      return {};
    }
    run_script(script);
    return {};
  }
  std::string url() override {
    if (closed_) return {};
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }
  Status navigate(std::string_view address) override {
    if (closed_) return fail(closed_text);
    if (address.empty()) return fail("empty address");
    load(std::string(address));
    return {};
  }
  bool is_closed() const override { return closed_; }

  // The address of the document that can call at this moment. The view's own address moves to a
  // new page as soon as a navigation starts, while the old document still runs; admission must
  // not judge the old document by the page it is leaving for.
  const std::string& committed_url() const { return committed_url_; }
  // The same address parsed (none when it does not parse).
  const url::Url* committed_page() const { return committed_page_ ? &*committed_page_ : nullptr; }

  void wait_for_maximized(bool maximized, std::chrono::milliseconds timeout,
                          std::function<void(bool)> done) override;

 private:
  struct Waiter {
    std::weak_ptr<WebWindow> window;
    bool want;
    std::function<void(bool)> done;
    guint timer = 0;
    std::list<std::unique_ptr<Waiter>>::iterator place;  // in waiters_, while its timer runs
  };

  // A window that has not been shown yet has no window-manager state: GTK keeps the last maximize
  // or unmaximize request and applies it when the window is shown, so that is its state.
  bool maximized_state() const {
    if (!gtk_widget_get_realized(window_)) return maximize_pending_;
    return (state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  }
  // X11 carries window sizes in 16 bits and positions as signed 16-bit values (larger ones wrap
  // around), and cairo draws no surface wider or higher than 32767 pixels.
  static constexpr double kMaxExtent = 32767;
  static int to_px(double v) { return static_cast<int>((v >= 1 ? std::min(v, kMaxExtent) : 1.0) + 0.5); }
  static int to_position(double v) {
    return static_cast<int>(std::lround(v >= -kMaxExtent - 1 ? std::min(v, kMaxExtent) : -kMaxExtent - 1));
  }
  void run_script(std::string_view script) {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  void sync_resizable();
  // The minimum size for a window that may grow; min = max = its size for a fixed one.
  GdkGeometry size_hints(bool grow) const {
    GdkGeometry hints{};
    if (grow) {
      hints.min_width = min_width_ ? to_px(*min_width_) : 1;
      hints.min_height = min_height_ ? to_px(*min_height_) : 1;
    } else {
      hints.min_width = hints.max_width = to_px(width_);
      hints.min_height = hints.max_height = to_px(height_);
    }
    return hints;
  }
  void settle_waiters(bool closing);
  void set_committed(std::string address) {
    committed_url_ = std::move(address);
    committed_page_.reset();
    if (auto page = url::parse(committed_url_)) committed_page_.emplace(std::move(*page));
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer user);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer user);
  static void on_destroy(GtkWidget*, gpointer user);
  static void on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer user);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer user);
  // Builds the web view (related to `related`, or in a process of its own) and puts it in the window.
  void make_view(WebKitWebView* related);
  // Puts a new view (see make_view) in place of the current one, with `history`, or with the old
  // one's history as it is now.
  void replace_view(WebKitWebView* related, WebKitWebViewSessionState* history = nullptr);
  // Loads `address` in the view as the program's own load, which no frame started.
  void load(const std::string& address);
  // Moves the window to a view in a process of its own, loading `address` there with the request
  // that the page asked for, and with `history`, the old view's history when the page stopped it.
  void leave_shared_process(const std::string& address, WebKitWebViewSessionState* history);
  // Keeps a navigation's request (its method, headers and body), which the page may hand back.
  void remember_request(WebKitURIRequest* request);
  void forget_requests();
  // After its web process has gone: the page again in a new view, or, after too many in a row, an
  // empty one.
  void recover();
  void schedule_recovery(bool at_once);
  // Loads `address` afresh in a new view, which keeps the window's history.
  void reopen(const std::string& address);
  static gboolean on_recovery_timer(gpointer user);
  static void on_navigation_told(GObject* view, GAsyncResult* result, gpointer decision);
  static gboolean on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer user);
  static gboolean on_message(WebKitWebView*, WebKitUserMessage* message, gpointer user);
  static gboolean on_waiter_timeout(gpointer user);

  friend class WebApp;
  WebApp& app_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool closed_ = false;
  bool close_requested_ = false;
  bool first_load_done_ = false;
  bool shares_main_process_ = false;  // its view runs in the main site's web process
  std::string requested_load_;        // the address of the program's own load, until it starts
  std::vector<WebKitURIRequest*> requests_;  // the latest navigations' requests, newest last
  std::deque<std::chrono::steady_clock::time_point> process_losses_;  // and refused loads, within a minute
  guint recovery_timer_ = 0;
  std::optional<GdkRGBA> background_;
  bool resizable_ = true;
  bool maximize_pending_ = false;
  double width_ = 800, height_ = 600;
  std::optional<double> min_width_, min_height_;
  GdkWindowState state_ = static_cast<GdkWindowState>(0);
  std::vector<std::string> pending_evals_;
  std::string committed_url_;
  std::optional<url::Url> committed_page_;
  std::list<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace lumo::framework::gtk
