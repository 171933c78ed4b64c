// The GTK backend's application and the answer to one page call. Shared by the files of gtk/.
#pragma once

#include "framework/admission.hpp"
#include "framework/app.hpp"
#include "framework/gtk/web_window.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace lumo::framework::gtk {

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

// A call that is never answered: the page's promise stays pending, and nothing of the call is kept
// here (the reply tells the page's script to let it go).
void drop_call(WebKitUserMessage* message);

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

}  // namespace lumo::framework::gtk
