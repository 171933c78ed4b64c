// The GTK backend's windows: geometry, window state and its waiters, the web view and the web
// process it shares, and the window's signals.
#include "framework/gtk/web_app.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/page_extension.hpp"

#include <cstdio>
#include <memory>

namespace lumo::framework::gtk {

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
  load(address);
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
  g_signal_connect(view_, "user-message-received", G_CALLBACK(&WebWindow::on_page_message), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(&WebWindow::on_uri_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebWindow::on_process_gone), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

namespace {

// The address as WebKit writes it, so that the program's own load can be told from the page's.
std::string normalized(const std::string& address) {
  auto parsed = url::parse(address);
  return parsed ? parsed->href() : address;
}

constexpr std::size_t kKeptRequests = 8;
// A page whose process keeps ending is loaded again this many times within a minute, after
// growing pauses, and then left empty.
constexpr std::size_t kRecoveriesPerMinute = 3;
constexpr std::chrono::milliseconds kFirstRecoveryPause{500};

}  // namespace

void WebWindow::load(const std::string& address) {
  requested_load_ = normalized(address);
  webkit_web_view_load_uri(view_, address.c_str());
}

gboolean WebWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer user) {
  auto* self = static_cast<WebWindow*>(user);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  // Any frame's navigation: the page learns, before its request can leave, whether the top frame
  // may take it whoever asked (the program's own loads, history, reloads, redirects, and what the
  // user started) and which origin the top document keeps in this process.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  bool own = !self->requested_load_.empty() && normalized(uri) == self->requested_load_;
  if (own) self->requested_load_.clear();
  const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
  const bool any_frame = own || webkit_navigation_action_is_user_gesture(action) ||
                         webkit_navigation_action_is_redirect(action) || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ||
                         kind == WEBKIT_NAVIGATION_TYPE_RELOAD || kind == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
  std::string keep;
  if (self->shares_main_process_) {
    keep = self->app_.ctx_.main_page_url;
    if (!self->app_.of_main_site(uri)) self->remember_request(request);
  }
  WebKitUserMessage* message = webkit_user_message_new(
      page_extension::kNavigationMessage, g_variant_new("(sbs)", uri, any_frame, keep.c_str()));
  webkit_web_view_send_message_to_page(view, message, nullptr, &WebWindow::on_navigation_told, g_object_ref(decision));
  return TRUE;
}

void WebWindow::on_navigation_told(GObject* view, GAsyncResult* result, gpointer data) {
  auto* decision = static_cast<WebKitPolicyDecision*>(data);
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (reply) g_object_unref(reply);
  webkit_policy_decision_use(decision);
  g_object_unref(decision);
}

gboolean WebWindow::on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer user) {
  auto* self = static_cast<WebWindow*>(user);
  if (self->closed_) return FALSE;
  if (g_strcmp0(webkit_user_message_get_name(message), page_extension::kRefusedMessage) == 0) {
    // The document that a frame tried to replace has lost its loads with the stopped one: it
    // starts afresh at once (its process lives), counted as a lost process: a page that keeps
    // being refused is given up on.
    self->schedule_recovery(true);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), page_extension::kLeaveMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) return TRUE;
  // The page stopped a top-level load of another site before sending it; the view is replaced
  // outside its own signal, with the history it has now: the stopped load goes on in the old
  // process meanwhile and can still commit an empty document there, which history must not keep.
  std::string address = g_variant_get_string(params, nullptr);
  std::shared_ptr<WebKitWebViewSessionState> history(webkit_web_view_get_session_state(self->view_),
                                                     &webkit_web_view_session_state_unref);
  self->app_.run_on_main_thread([keep = self->shared_from_this(), address, history] {
    keep->leave_shared_process(address, history.get());
  });
  return TRUE;
}

void WebWindow::remember_request(WebKitURIRequest* request) {
  requests_.push_back(WEBKIT_URI_REQUEST(g_object_ref(request)));
  if (requests_.size() > kKeptRequests) {
    g_object_unref(requests_.front());
    requests_.erase(requests_.begin());
  }
}

void WebWindow::forget_requests() {
  for (auto* r : requests_) g_object_unref(r);
  requests_.clear();
}

void WebWindow::leave_shared_process(const std::string& address, WebKitWebViewSessionState* history) {
  if (closed_ || !shares_main_process_) return;
  // The request as the page made it (a form's method and body among it); a redirect's target,
  // which no navigation handed over, as a plain request.
  // The page reports the address without its fragment.
  auto without_fragment = [](std::string s) { return s.substr(0, s.find('#')); };
  WebKitURIRequest* request = nullptr;
  for (auto it = requests_.rbegin(); it != requests_.rend() && !request; ++it)
    if (without_fragment(webkit_uri_request_get_uri(*it)) == address) request = WEBKIT_URI_REQUEST(g_object_ref(*it));
  if (!request) request = webkit_uri_request_new(address.c_str());
  forget_requests();
  shares_main_process_ = false;
  replace_view(nullptr, history);
  requested_load_ = normalized(address);
  webkit_web_view_load_request(view_, request);
  g_object_unref(request);
}

void WebWindow::replace_view(WebKitWebView* related, WebKitWebViewSessionState* history) {
  history = history ? webkit_web_view_session_state_ref(history) : webkit_web_view_get_session_state(view_);
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(view_));
  make_view(related);
  webkit_web_view_restore_session_state(view_, history);
  webkit_web_view_session_state_unref(history);
}

void WebWindow::recover() {
  recovery_timer_ = 0;
  if (closed_) return;
  const std::string address = committed_url_;
  if (process_losses_.size() > kRecoveriesPerMinute || address.empty()) {
    std::fprintf(stderr, "window %s: its page's web process keeps ending; the window is left empty\n", label_.c_str());
    replace_view(nullptr);
    load("about:blank");
    return;
  }
  reopen(address);
}

void WebWindow::reopen(const std::string& address) {
  // A page of the main page's origin joins a live view of that origin again.
  shares_main_process_ = false;
  WebKitWebView* related = app_.of_main_site(address) ? app_.main_site_view(this) : nullptr;
  replace_view(related);
  shares_main_process_ = related || app_.of_main_site(address);
  first_load_done_ = false;
  load(address);
}

gboolean WebWindow::on_recovery_timer(gpointer user) {
  static_cast<WebWindow*>(user)->recover();
  return G_SOURCE_REMOVE;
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
    if (self->closed_) return;
    // Destroyed outright: GTK drops a delete request for a window that was never shown, and for
    // every window while another one holds a grab (an open popup menu or select list).
    gtk_widget_destroy(self->window_);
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
  raw->place = waiters_.insert(waiters_.end(), std::move(waiter));
  raw->timer = g_timeout_add(static_cast<guint>(std::max<long long>(timeout.count(), 0)), &WebWindow::on_waiter_timeout, raw);
}

gboolean WebWindow::on_waiter_timeout(gpointer user) {
  auto* waiter = static_cast<Waiter*>(user);
  auto self = waiter->window.lock();
  if (!self) return G_SOURCE_REMOVE;
  // Still listed: settling a waiter removes its timer.
  auto owned = std::move(*waiter->place);
  self->waiters_.erase(waiter->place);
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
  // New views no longer join this one; the page comes back in a new view.
  auto* self = static_cast<WebWindow*>(user);
  self->shares_main_process_ = false;
  self->schedule_recovery(false);
}

void WebWindow::schedule_recovery(bool at_once) {
  // After a pause that grows with each loss of the last minute.
  if (closed_ || recovery_timer_) return;
  const auto now = std::chrono::steady_clock::now();
  while (!process_losses_.empty() && now - process_losses_.front() > std::chrono::minutes(1)) process_losses_.pop_front();
  process_losses_.push_back(now);
  // Giving up empties the window at once.
  auto pause = at_once || process_losses_.size() > kRecoveriesPerMinute
                   ? std::chrono::milliseconds(0)
                   : kFirstRecoveryPause * (1 << (process_losses_.size() - 1));
  recovery_timer_ = g_timeout_add(static_cast<guint>(pause.count()), &WebWindow::on_recovery_timer, this);
}

void WebWindow::on_destroy(GtkWidget*, gpointer user) {
  auto* self = static_cast<WebWindow*>(user);
  auto keep = self->shared_from_this();
  // Closed first: a settled waiter's answer can start the next window command, on this window too.
  self->closed_ = true;
  self->settle_waiters(true);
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
    drop_call(message);
    return TRUE;
  }
  gsize length = 0;
  const char* text = g_variant_get_string(params, &length);
  self->app_.dispatch(*self, message, std::string_view(text, length));
  return TRUE;
}

}  // namespace lumo::framework::gtk
