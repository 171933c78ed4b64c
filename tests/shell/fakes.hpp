// Stand-ins for the framework's window, application and responder.
#pragma once

#include "framework/app.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumo::shell::testing {

using framework::Json;

// Records every window operation by name.
class FakeWindow : public framework::Window {
 public:
  // The label is fixed at construction, and FakeApp's get_window and build_window match windows by
  // it.
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

  // Each status operation goes through note, which appends its name to ops_ under the lock. It
  // then returns the fail_all text as an error if one is set, so a failed operation still appears
  // in ops().
  Status show() override { return note("show"); }
  Status hide() override { return note("hide"); }
  Status set_focus() override { return note("set_focus"); }
  Status minimize() override { return note("minimize"); }
  Status unminimize() override { return note("unminimize"); }
  Status maximize() override { return note("maximize"); }
  Status unmaximize() override { return note("unmaximize"); }
  // These queries answer constants and record nothing. Only has_keyboard_focus can be changed,
  // through the public `focus` field.
  Result<bool> is_maximized() override { return false; }
  Result<bool> is_minimized() override { return false; }
  Result<bool> is_visible() override { return true; }
  // `focus` is a Result, so a test can assign an error to it as well as true or false.
  Result<bool> has_keyboard_focus() override { return focus; }
  Result<bool> is_resizable() override { return false; }
  Status set_resizable(bool) override { return note("set_resizable"); }
  Status set_size(double, double) override { return note("set_size"); }
  Result<std::pair<double, double>> inner_size() override { return std::pair{0.0, 0.0}; }
  Status set_always_on_top(bool) override { return note("set_always_on_top"); }
  Result<std::string> title() override { return std::string(); }
  Status close() override { return note("close"); }
  // eval stores the script and records "eval" under one lock, so scripts_ and ops_ are updated
  // together. It calls note_locked rather than note because mu_ is already held, and locking a
  // std::mutex twice on one thread is undefined.
  Status eval(std::string_view script) override {
    std::lock_guard lk(mu_);
    scripts_.emplace_back(script);
    return note_locked("eval");
  }
  std::string url() override { return "about:blank"; }
  Status navigate(std::string_view) override { return note("navigate"); }
  bool is_closed() const override { return false; }
  // done is called with false before this returns, so the caller's continuation runs on the
  // calling thread.
  void wait_for_maximized(bool, std::chrono::milliseconds, std::function<void(bool)> done) override { done(false); }

  // ops() and scripts() return copies made under the lock, so a test can read them while other
  // threads keep adding.
  std::vector<std::string> ops() const {
    std::lock_guard lk(mu_);
    return ops_;
  }
  std::vector<std::string> scripts() const {
    std::lock_guard lk(mu_);
    return scripts_;
  }
  // What has_keyboard_focus answers.
  Result<bool> focus = false;
  // Operations fail with this text when set (the caller must drop the error).
  void fail_all(std::string text) {
    std::lock_guard lk(mu_);
    // Nothing in the class clears the text. A later call only replaces it, and from then on every
    // recorded operation fails.
    failure_ = std::move(text);
  }

 private:
  Status note(const char* op) {
    std::lock_guard lk(mu_);
    return note_locked(op);
  }
  // The caller must already hold mu_. The operation is appended before the failure check.
  Status note_locked(const char* op) {
    ops_.emplace_back(op);
    if (failure_) return fail(*failure_);
    return {};
  }
  std::string label_;
  // mu_ is mutable so that the const readers ops() and scripts() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> ops_;
  std::vector<std::string> scripts_;
  std::optional<std::string> failure_;
};

// An application with a context, managed states and a window list; main-thread requests are
// queued and run by run_pending().
class FakeApp : public framework::App {
 public:
  // The base class's context_ and states_ pointers are aimed at this object's own ctx_ and
  // state_map_, so context and managed-state lookups resolve here.
  explicit FakeApp(framework::Context ctx = {}) : ctx_(std::move(ctx)) {
    context_ = &ctx_;
    states_ = &state_map_;
  }
  template <class T>
  void manage(std::shared_ptr<T> s) {
    // The state is keyed by typeid(T) and stored as a std::any holding the shared_ptr. emplace
    // keeps an existing entry, so managing the same T twice leaves the first object in place.
    state_map_.emplace(std::type_index(typeid(T)), std::move(s));
  }
  framework::WindowPtr get_window(std::string_view label) override {
    std::lock_guard lk(mu_);
    // Linear scan that returns the first window with this label, or nullptr.
    for (auto& w : windows_)
      if (w->label() == label) return w;
    return nullptr;
  }
  std::vector<framework::WindowPtr> windows() override {
    std::lock_guard lk(mu_);
    // Each shared_ptr<FakeWindow> is converted into the base WindowPtr copy.
    return {windows_.begin(), windows_.end()};
  }
  Result<framework::WindowPtr> build_window(const framework::WindowConfig& config) override {
    std::lock_guard lk(mu_);
    // build_failure is checked first, so it wins even over a duplicate label. Neither failure adds
    // anything to `built` or to the window list.
    if (build_failure) return fail(*build_failure);
    for (auto& w : windows_)
      if (w->label() == config.label) return fail("a window with label `" + config.label + "` already exists");
    built.push_back(config);
    auto w = std::make_shared<FakeWindow>(config.label);
    windows_.push_back(w);
    return w;
  }
  std::shared_ptr<FakeWindow> fake_window(std::string_view label) {
    // The cast is sound because windows_ only holds FakeWindow pointers. An unknown label gives
    // nullptr.
    return std::static_pointer_cast<FakeWindow>(get_window(label));
  }
  void add_window(std::shared_ptr<FakeWindow> w) {
    std::lock_guard lk(mu_);
    // Unlike build_window, this neither checks for a duplicate label nor records to `built`.
    windows_.push_back(std::move(w));
  }
  void when_window_gone(std::string_view label, std::function<void()> fn) override {
    // fn runs at once if the window is already absent. Otherwise it is dropped and never called
    // later.
    if (!get_window(label)) fn();
  }
  void run_on_main_thread(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    // The request is only queued, and nothing runs until run_pending. The notify wakes a
    // run_pending that is waiting for the queue to grow.
    pending_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Waits until at least `n` requests were queued, then runs them all here.
  bool run_pending(std::size_t n, std::chrono::seconds timeout) {
    std::vector<std::function<void()>> fns;
    {
      std::unique_lock lk(mu_);
      // On timeout this returns false and the queue is left intact. Otherwise the whole queue is
      // taken, which may be more than n: with n=2 and three queued, all three run.
      if (!cv_.wait_for(lk, timeout, [&] { return pending_.size() >= n; })) return false;
      fns.swap(pending_);
    }
    // The functions run after the lock is released, so they may call get_window or queue more work
    // without deadlocking. Newly queued work waits for the next run_pending.
    for (auto& f : fns) f();
    return true;
  }
  // Records the code (from any thread); the process goes on.
  void exit(int code) override {
    {
      std::lock_guard lk(mu_);
      // A later exit overwrites the code and time. exit_time lets a test measure when the exit
      // happened.
      exit_code = code;
      exit_time = std::chrono::steady_clock::now();
    }
    cv_.notify_all();
  }
  // The code given to exit(), waiting up to `timeout` for it.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // cv_ is shared with run_pending, and the predicate ignores wakeups that were not for an exit.
    // The result is nullopt if no exit came within the timeout.
    cv_.wait_for(lk, timeout, [&] { return exit_code.has_value(); });
    return exit_code;
  }

  // Configs from successful build_window calls only, in call order.
  std::vector<framework::WindowConfig> built;
  // When set, every build_window fails with this text.
  std::optional<std::string> build_failure;
  std::optional<int> exit_code;
  std::chrono::steady_clock::time_point exit_time;

 private:
  framework::Context ctx_;
  std::unordered_map<std::type_index, std::any> state_map_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<std::function<void()>> pending_;
};

// Records the answer (and how many there were) and the thread that gave it.
class RecordingResponder : public framework::Responder {
 public:
  void resolve(Json value) override { record(std::move(value), true); }
  // A rejection stores its text as a JSON string with ok false, so answer.value compares equal to
  // Json(text).
  void reject(std::string text) override { record(Json(std::move(text)), false); }

  struct Answer {
    bool ok;
    Json value;
    std::thread::id thread;
  };
  // Returns the first answer ever recorded, not the latest, or nullopt after the timeout. Further
  // answers show only in count().
  std::optional<Answer> wait(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !answers_.empty(); });
    if (answers_.empty()) return std::nullopt;
    return answers_.front();
  }
  std::size_t count() const {
    std::lock_guard lk(mu_);
    return answers_.size();
  }

 private:
  void record(Json v, bool ok) {
    std::lock_guard lk(mu_);
    // The answering thread's id is kept so tests can check which thread responded.
    answers_.push_back({ok, std::move(v), std::this_thread::get_id()});
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

}  // namespace lumo::shell::testing
