// The desktop web-view application: builder, managed state, windows, event loop.
//
// Platform-neutral interface; the GTK/WebKitGTK backend lives in gtk/ and a Windows (WebView2)
// backend would be one more set of files in windows/ behind the same classes.
#pragma once

#include "common/result.hpp"
#include "framework/config.hpp"
#include "framework/invoke.hpp"
#include "framework/window_order.hpp"

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace lumo::framework {

// A web-view window. Handles are shared; operations on a window that has closed fail with a text.
// Call them on the main thread (use App::run_on_main_thread from elsewhere).
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> has_keyboard_focus() = 0;
  virtual Result<bool> is_resizable() = 0;
  virtual Status set_resizable(bool resizable) = 0;
  virtual Status set_size(double width, double height) = 0;
  virtual Result<std::pair<double, double>> inner_size() = 0;
  virtual Status set_always_on_top(bool on_top) = 0;
  virtual Result<std::string> title() = 0;
  // Close request: carried out later by the event loop.
  virtual Status close() = 0;
  // Runs a script in the page without waiting for it.
  virtual Status eval(std::string_view script) = 0;
  // The address of the page shown at this moment.
  virtual std::string url() = 0;
  virtual Status navigate(std::string_view url) = 0;
  virtual bool is_closed() const = 0;

  // Maximize and unmaximize are carried out by the window manager a few milliseconds later. Calls
  // `done(now_maximized)` on the main thread once the window's maximized state equals `maximized`,
  // or with the state at that moment when `timeout` passes first. Called at once (before returning)
  // when the window is already in that state or has closed.
  virtual void wait_for_maximized(bool maximized, std::chrono::milliseconds timeout,
                                  std::function<void(bool now_maximized)> done) = 0;
};

using WindowPtr = std::shared_ptr<Window>;

class App;

// A plugin: initialised in registration order when the application runs, before the event loop.
// An error from init() is fatal (exit status 101). A plugin may end the process itself.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual Status init(App& app) = 0;
  // Handles "plugin:<name>|<command>" calls that admission let through; false = no such command.
  virtual bool handle(const std::string& command, InvokeCall& call) {
    (void)command;
    (void)call;
    return false;
  }
};

class App {
 public:
  virtual ~App() = default;

  const Context& context() const { return *context_; }

  // A managed state registered with Builder::manage; it lives for the whole process.
  // A type that was never registered is a programming error: fatal (status 101).
  template <class T>
  T& state() {
    auto it = states_->find(std::type_index(typeid(T)));
    if (it == states_->end()) missing_state(typeid(T).name());
    return *std::any_cast<std::shared_ptr<T>>(it->second);
  }

  virtual WindowPtr get_window(std::string_view label) = 0;
  virtual std::vector<WindowPtr> windows() = 0;
  // Builds a window; fails with "a window with label `{}` already exists" when the label is taken.
  virtual Result<WindowPtr> build_window(const WindowConfig& config) = 0;
  // Calls `fn` on the main thread once no window has `label` (a closing window keeps its label until
  // it is destroyed): at once, before returning, when no window has it now. Lets a caller re-open a
  // label whose window is still closing without blocking the event loop.
  virtual void when_window_gone(std::string_view label, std::function<void()> fn) = 0;
  // Runs `fn` on the main thread (later, from the event loop), from any thread.
  virtual void run_on_main_thread(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread once the setup hook has returned: at once, before returning, when
  // it already has (the default, for applications without a setup phase). Lets a plugin hold
  // events that arrive while the application is still starting until its windows exist.
  virtual void after_setup(std::function<void()> fn) { fn(); }
  // Ends the event loop and the process with `code`.
  virtual void exit(int code) = 0;

  // The window commands' queue (main thread only): the framework's window commands and the
  // program's own are served through it, one at a time in the order they arrive.
  OrderedJobs& window_commands() { return window_commands_; }

  // The registered plugin called `name`, or null.
  virtual Plugin* find_plugin(std::string_view name) {
    (void)name;
    return nullptr;
  }
  // The registered plugin of type T (which names itself T::kName), or null.
  template <class T>
  T* plugin() {
    return dynamic_cast<T*>(find_plugin(T::kName));
  }

 protected:
  [[noreturn]] static void missing_state(const char* type);
  const Context* context_ = nullptr;
  std::unordered_map<std::type_index, std::any>* states_ = nullptr;

 private:
  OrderedJobs window_commands_;
};

class Builder {
 public:
  Builder();  // draws the per-run invoke key
  ~Builder();
  Builder(Builder&&) noexcept;

  // Registers a managed state; registering a type twice is a fatal start-up error (status 101).
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    if (!states_.emplace(std::type_index(typeid(T)), std::move(state)).second) fatal("state for type already managed");
    return *this;
  }
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(std::function<Status(App&)> hook);
  Builder& invoke_handler(InvokeHandler handler);

  const std::string& invoke_key() const;

  // Initialises the plugins, starts the event loop on this (the main) thread and runs the setup
  // hook once it is ready. Returns the process exit status when the loop ends: 0 after the last
  // window closed, the code given to App::exit, 101 for a fatal start-up failure.
  int run(Context context);

  [[noreturn]] static void fatal(std::string_view message);

 private:
  std::unordered_map<std::type_index, std::any> states_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::function<Status(App&)> setup_;
  InvokeHandler handler_;
  std::string invoke_key_;
};

}  // namespace lumo::framework
