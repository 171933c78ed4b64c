// The application, its windows and the command channel on GTK 3 + WebKitGTK 4.1.
#include "framework/admission.hpp"
#include "framework/app.hpp"
#include "framework/gtk/icon.hpp"
#include "framework/gtk/session_bus.hpp"
#include "framework/gtk/x11.hpp"
#include "framework/core_window.hpp"
#include "framework/page_bridge.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

namespace lumo::framework {
namespace {


constexpr const char* closed_text = "window is closed";

class WebApp;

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

// Runs queued functions on the main loop in the order they were queued, from any thread.
class MainQueue {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
    }
  }

 private:
  static gboolean drain(gpointer user) {
    auto* self = static_cast<MainQueue*>(user);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex_);
      batch.swap(self->queue_);
      self->scheduled_ = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(WebApp& app, std::string label) : app_(app), label_(std::move(label)) {}
  ~WebWindow() override { release_held_calls(); }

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
    if (gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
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
    webkit_web_view_load_uri(view_, std::string(address).c_str());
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

  // A call that admission dropped: its promise stays pending while the page lives.
  void hold_call(WebKitUserMessage* message) { held_calls_.push_back(WEBKIT_USER_MESSAGE(g_object_ref(message))); }

 private:
  struct Waiter {
    std::weak_ptr<WebWindow> window;
    bool want;
    std::function<void(bool)> done;
    guint timer = 0;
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
  void release_held_calls() {
    for (auto* m : held_calls_) g_object_unref(m);
    held_calls_.clear();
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
  // Moves the window to a view in a process of its own, loading `request` there.
  void leave_shared_process(WebKitURIRequest* request);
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
  std::optional<GdkRGBA> background_;
  bool resizable_ = true;
  bool maximize_pending_ = false;
  double width_ = 800, height_ = 600;
  std::optional<double> min_width_, min_height_;
  GdkWindowState state_ = static_cast<GdkWindowState>(0);
  std::vector<std::string> pending_evals_;
  std::string committed_url_;
  std::optional<url::Url> committed_page_;
  std::vector<WebKitUserMessage*> held_calls_;
  std::list<std::unique_ptr<Waiter>> waiters_;
};

// Answers one page call: a reply to the extension's message, always sent from the main thread.
class WebResponder final : public Responder {
 public:
  WebResponder(WebApp& app, WebKitUserMessage* message, std::string_view command)
      : app_(app), message_(WEBKIT_USER_MESSAGE(g_object_ref(message))), command_(command) {}
  ~WebResponder() override;
  void resolve(Json value) override { answer(true, std::move(value)); }
  void reject(std::string text) override { answer(false, Json(std::move(text))); }

 private:
  void answer(bool ok, Json value);
  WebApp& app_;
  WebKitUserMessage* message_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

class WebApp final : public App {
 public:
  WebApp(Context context, std::unordered_map<std::type_index, std::any> states,
         std::vector<std::unique_ptr<Plugin>> plugins, InvokeHandler handler, std::string key)
      : ctx_(std::move(context)),
        states_store_(std::move(states)),
        plugins_(std::move(plugins)),
        handler_(std::move(handler)),
        key_(std::move(key)),
        acl_(ctx_, key_),
        main_thread_(std::this_thread::get_id()) {
    context_ = &ctx_;
    states_ = &states_store_;
    if (auto page = url::parse(ctx_.main_page_url); page && page->origin() != "null") main_origin_ = page->origin();
  }

  int run(std::function<Status(App&)> setup);

  WindowPtr get_window(std::string_view label) override {
    for (auto& w : windows_)
      if (w->label() == label) return w;
    return nullptr;
  }
  std::vector<WindowPtr> windows() override { return {windows_.begin(), windows_.end()}; }
  Result<WindowPtr> build_window(const WindowConfig& config) override;
  void when_window_gone(std::string_view label, std::function<void()> fn) override {
    if (!get_window(label)) return fn();
    gone_waiters_.emplace_back(std::string(label), std::move(fn));
  }
  void run_on_main_thread(std::function<void()> fn) override { queue_.post(std::move(fn)); }
  void after_setup(std::function<void()> fn) override {
    if (setup_done_) return fn();
    after_setup_.push_back(std::move(fn));
  }
  void exit(int code) override {
    if (!on_main_thread()) return run_on_main_thread([this, code] { exit(code); });
    exit_code_ = code;
    exit_requested_ = true;
    if (loop_running_) gtk_main_quit();
  }

  Plugin* find_plugin(std::string_view name) override {
    for (auto& p : plugins_)
      if (p->name() == name) return p.get();
    return nullptr;
  }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  void window_destroyed(WebWindow* window);
  // True for an address of the main page's origin.
  bool of_main_site(const std::string& address) const {
    auto page = url::parse(address);
    return page && !main_origin_.empty() && page->origin() == main_origin_;
  }
  // The view of a live window other than `except` that shows a page of the main page's origin in
  // the main site's web process, or null: the first such window (main's, while it lives).
  WebKitWebView* main_site_view(const WebWindow* except) {
    for (const auto& w : windows_)
      if (w.get() != except && !w->closed_ && w->shares_main_process_ && w->view_ && of_main_site(w->url()))
        return w->view_;
    return nullptr;
  }
  void dispatch(WebWindow& window, WebKitUserMessage* message, std::string_view text);

 private:
  Context ctx_;
  std::unordered_map<std::type_index, std::any> states_store_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  InvokeHandler handler_;
  std::string key_;
  std::string main_origin_;  // "" when the main page has no origin of its own
  AccessControl acl_;
  std::thread::id main_thread_;
  MainQueue queue_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::string frame_script_;
  std::vector<std::shared_ptr<WebWindow>> windows_;
  std::vector<std::pair<std::string, std::function<void()>>> gone_waiters_;
  std::vector<std::function<void()>> after_setup_;
  bool setup_done_ = false;
  int exit_code_ = 0;
  bool exit_requested_ = false;
  bool loop_running_ = false;
  bool ever_had_window_ = false;

  friend class WebWindow;
};

// ---- responder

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

// ---- window

Status WebWindow::create(const WindowConfig& config, const std::string& address) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_decorated(win, config.decorations);
  gtk_window_set_deletable(win, config.closable);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, config.skip_taskbar);
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_focus_on_map(win, config.focused);
  gtk_window_set_accept_focus(win, TRUE);
  if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  else if (config.position) gtk_window_move(win, to_position(config.position->first), to_position(config.position->second));
  // Shadows are drawn by the compositor on X11; there is nothing to switch off.

  if (config.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  if (config.transparent || config.background_color) {
    Rgba c = config.background_color.value_or(Rgba{});
    background_ = GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, config.transparent ? 0.0 : c.a / 255.0};
  }
  // A page of the main page's origin joins the web process of a live view of that origin; any other
  // page gets a process of its own.
  WebKitWebView* related = app_.of_main_site(address) ? app_.main_site_view(this) : nullptr;
  make_view(related);
  shares_main_process_ = related || app_.of_main_site(address);

  width_ = config.width;
  height_ = config.height;
  min_width_ = config.min_width;
  min_height_ = config.min_height;
  resizable_ = config.resizable;
  gtk_window_set_default_size(win, to_px(width_), to_px(height_));
  sync_resizable();

  g_signal_connect(window_, "window-state-event", G_CALLBACK(&WebWindow::on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
  if (config.maximized) maximize();
  if (config.fullscreen) gtk_window_fullscreen(win);
  webkit_web_view_load_uri(view_, address.c_str());
  if (config.visible) {
    gtk_widget_show(window_);
    if (config.focused) gtk_window_present(win);
  }
  return {};
}

void WebWindow::make_view(WebKitWebView* related) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Top frames get the bridge from the web-process extension; every other frame gets the key-less
  // script.
  WebKitUserScript* script = webkit_user_script_new(app_.frame_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  view_ = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                 ucm, "settings", app_.settings_, nullptr))
                  : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context_,
                                                 "user-content-manager", ucm, "settings", app_.settings_, nullptr));
  g_object_unref(ucm);  // the view holds it
  if (background_) webkit_web_view_set_background_color(view_, &*background_);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(&WebWindow::on_message), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(&WebWindow::on_uri_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebWindow::on_process_gone), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer user) {
  auto* self = static_cast<WebWindow*>(user);
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !self->shares_main_process_) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
  if (!uri || g_strcmp0(uri, "about:blank") == 0 || self->app_.of_main_site(uri)) return FALSE;
  // A page of another site never runs in the main site's process: the window loads it again in a
  // view of its own, before anything of it has run.
  webkit_policy_decision_ignore(decision);
  auto* request = WEBKIT_URI_REQUEST(g_object_ref(webkit_response_policy_decision_get_request(response)));
  self->app_.run_on_main_thread([keep = self->shared_from_this(), request] {
    keep->leave_shared_process(request);
    g_object_unref(request);
  });
  return TRUE;
}

void WebWindow::leave_shared_process(WebKitURIRequest* request) {
  if (closed_ || !shares_main_process_) return;
  shares_main_process_ = false;
  release_held_calls();  // from the old view's page, which is gone
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(view_));
  make_view(nullptr);
  webkit_web_view_load_request(view_, request);
}

void WebWindow::sync_resizable() {
  if (closed_) return;
  auto* win = GTK_WINDOW(window_);
  bool maximized = (state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  bool grow = resizable_ || maximized || maximize_pending_;
  // The GTK window always stays resizable: GTK's own fixed mode pins the window to whatever size
  // it has when switched on, which after a restore can still be the maximized one (openbox may
  // apply the restored geometry, or a request GTK sent while maximized, after the state change).
  // Min = max hints hold the fixed size whatever order the window manager's events come in.
  gtk_window_set_resizable(win, TRUE);
  GdkGeometry hints = size_hints(grow);
  gtk_window_set_geometry_hints(win, nullptr, &hints,
                                grow ? GDK_HINT_MIN_SIZE : static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  if (!grow) gtk_window_resize(win, to_px(width_), to_px(height_));
}

Status WebWindow::close() {
  if (closed_) return fail(closed_text);
  if (close_requested_) return {};
  close_requested_ = true;
  // Carried out by the event loop after the caller has returned (a command can answer first).
  auto self = shared_from_this();
  app_.run_on_main_thread([self] {
    if (!self->closed_) gtk_window_close(GTK_WINDOW(self->window_));
  });
  return {};
}

void WebWindow::wait_for_maximized(bool maximized, std::chrono::milliseconds timeout, std::function<void(bool)> done) {
  if (closed_) return done((state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  bool now = maximized_state();
  if (now == maximized) return done(now);
  auto waiter = std::make_unique<Waiter>();
  waiter->window = weak_from_this();
  waiter->want = maximized;
  waiter->done = std::move(done);
  Waiter* raw = waiter.get();
  waiters_.push_back(std::move(waiter));
  raw->timer = g_timeout_add(static_cast<guint>(std::max<long long>(timeout.count(), 0)), &WebWindow::on_waiter_timeout, raw);
}

gboolean WebWindow::on_waiter_timeout(gpointer user) {
  auto* waiter = static_cast<Waiter*>(user);
  auto self = waiter->window.lock();
  if (!self) return G_SOURCE_REMOVE;
  auto it = std::find_if(self->waiters_.begin(), self->waiters_.end(), [&](auto& w) { return w.get() == waiter; });
  if (it == self->waiters_.end()) return G_SOURCE_REMOVE;
  auto owned = std::move(*it);
  self->waiters_.erase(it);
  owned->timer = 0;
  owned->done(self->closed_ ? (self->state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0 : self->maximized_state());
  return G_SOURCE_REMOVE;
}

void WebWindow::settle_waiters(bool closing) {
  bool now = (state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  std::vector<std::unique_ptr<Waiter>> ready;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (closing || (*it)->want == now) {
      if ((*it)->timer) g_source_remove((*it)->timer);
      ready.push_back(std::move(*it));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& w : ready) w->done(now);
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer user) {
  auto* self = static_cast<WebWindow*>(user);
  auto keep = self->shared_from_this();
  bool was_maximized = (self->state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  self->state_ = event->new_window_state;
  bool maximized = (self->state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (maximized) self->maximize_pending_ = false;
  if (was_maximized != maximized) self->sync_resizable();
  self->settle_waiters(false);
  return FALSE;
}

void WebWindow::on_uri_changed(GObject*, GParamSpec*, gpointer user) {
  // Same-document navigations (history.pushState, fragments) change the address without a new
  // commit; they cannot leave the origin, so follow them only within it.
  auto* self = static_cast<WebWindow*>(user);
  std::string now = self->url();
  auto a = url::parse(now), b = url::parse(self->committed_url_);
  if (a && b && a->origin() != "null" && a->origin() == b->origin()) self->set_committed(std::move(now));
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user) {
  auto* self = static_cast<WebWindow*>(user);
  if (event == WEBKIT_LOAD_COMMITTED) self->set_committed(self->url());
  if (event != WEBKIT_LOAD_FINISHED || self->first_load_done_) return;
  self->first_load_done_ = true;
  auto scripts = std::move(self->pending_evals_);
  for (const auto& s : scripts) self->run_script(s);
}

void WebWindow::on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer user) {
  // The view stays, empty, until it loads a page again; new views no longer join it meanwhile.
  static_cast<WebWindow*>(user)->shares_main_process_ = false;
}

void WebWindow::on_destroy(GtkWidget*, gpointer user) {
  auto* self = static_cast<WebWindow*>(user);
  auto keep = self->shared_from_this();
  self->settle_waiters(true);
  self->closed_ = true;
  self->release_held_calls();
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(self->view_), self);
  g_signal_handlers_disconnect_by_data(self->view_, self);
  self->view_ = nullptr;
  self->window_ = nullptr;
  self->app_.window_destroyed(self);
}

gboolean WebWindow::on_message(WebKitWebView*, WebKitUserMessage* message, gpointer user) {
  auto* self = static_cast<WebWindow*>(user);
  if (self->closed_ || g_strcmp0(webkit_user_message_get_name(message), page_extension::kCallMessage) != 0) return FALSE;
  auto keep = self->shared_from_this();
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
    self->hold_call(message);
    return TRUE;
  }
  gsize length = 0;
  const char* text = g_variant_get_string(params, &length);
  self->app_.dispatch(*self, message, std::string_view(text, length));
  return TRUE;
}

// ---- application

void WebApp::dispatch(WebWindow& window, WebKitUserMessage* call_message, std::string_view text) {
  auto message = parse_bridge_message(text);
  if (!message) {
    std::fprintf(stderr, "ignored a malformed command message: %s\n", message.error().c_str());
    window.hold_call(call_message);
    return;
  }
  const std::string& page = window.committed_url();
  std::optional<std::string_view> key;
  if (message->key) key = *message->key;
  Admission verdict = acl_.decide({message->command, window.label(), page, key, window.committed_page()});
  if (verdict.verdict == Admission::Verdict::Drop) {
    std::fprintf(stderr, "ignored command %s without this run's invoke key\n", message->command.c_str());
    window.hold_call(call_message);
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
    for (auto w = gone_waiters_.begin(); w != gone_waiters_.end();) {
      if (w->first == label && !get_window(label)) {
        ready.push_back(std::move(w->second));
        w = gone_waiters_.erase(w);
      } else {
        ++w;
      }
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
      web_context_, g_variant_new("(ss)", bridge_key_tail(key_).c_str(),
                                  bridge_page_script(ctx_.global_page_interface).c_str()));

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

}  // namespace

int Builder::run(Context context) {
  // The application lives until the process ends: answers and callbacks may still refer to it.
  auto* app = new WebApp(std::move(context), std::move(states_), std::move(plugins_), std::move(handler_), invoke_key_);
  return app->run(std::move(setup_));
}

}  // namespace lumo::framework
