/*
 * Serves the built-in window commands that pages call as "plugin:window|<name>".
 * handle_core_window_command accepts only names from the known list and queues the call on the
 * application's window command queue. When the call's turn comes, serve_core_window_command picks
 * the target window, runs the matching Window operation and answers through the call's responder.
 * The target is the `label` argument if given, otherwise the calling window. Arguments come from a
 * JSON object payload, where a null value counts as absent.
 */
#include "framework/core_window.hpp"

#include <chrono>

namespace lumo::framework {
namespace {

const Json* argument(const InvokeCall& call, const char* key) {
  const auto* args = std::get_if<Json>(&call.payload);
  if (!args || !args->is_object()) return nullptr;
  auto it = args->find(key);
  // A key present with null is treated like a missing key, so {"label": null} targets the calling
  // window.
  return it == args->end() || it->is_null() ? nullptr : &*it;
}

void answer(InvokeCall& call, const Status& s) { s ? call.responder->resolve(nullptr) : call.responder->reject(s.error()); }

template <class T>
void answer(InvokeCall& call, const Result<T>& r) {
  // The value itself becomes the answer, e.g. true for is_maximized or the title string for title.
  r ? call.responder->resolve(Json(*r)) : call.responder->reject(r.error());
}

std::string invalid_args(const std::string& key, const std::string& command, const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

// A size is {"width","height"}, optionally wrapped as {"Logical"|"Physical": {...}} or {"data": {...}}.
std::optional<std::pair<double, double>> read_size(const Json& v) {
  const Json* s = &v;
  for (const char* wrap : {"Logical", "Physical", "data"})
    if (s->is_object() && s->contains(wrap)) s = &(*s)[wrap];
  if (!s->is_object()) return std::nullopt;
  auto w = s->find("width"), h = s->find("height");
  if (w == s->end() || h == s->end() || !w->is_number() || !h->is_number()) return std::nullopt;
  return std::pair{w->get<double>(), h->get<double>()};
}

}  // namespace

const std::vector<std::string>& core_window_commands() {
  static const std::vector<std::string> known = {"close",        "minimize",      "toggle_maximize", "set_size",
                                                 "set_always_on_top", "is_maximized", "is_minimized",  "is_visible",
                                                 "is_focused",   "is_resizable",  "inner_size",      "outer_size",
                                                 "title"};
  return known;
}

namespace {

void serve_core_window_command(App& app, const std::string& command, InvokeCall& call) {
  const std::string full = "plugin:window|" + command;

  WindowPtr window = call.window;
  if (const Json* label = argument(call, "label")) {
    if (!label->is_string()) {
      call.responder->reject(invalid_args("label", full, "expected a string"));
      return;
    }
    // A label names another window; an unknown label is refused instead of falling back to the
    // caller.
    window = app.get_window(label->get<std::string>());
    if (!window) {
      call.responder->reject("window not found");
      return;
    }
  }
  if (!window) {
    call.responder->reject("window not found");
    return;
  }

  if (command == "close") {
    answer(call, window->close());
  } else if (command == "minimize") {
    answer(call, window->minimize());
  } else if (command == "toggle_maximize") {
    auto now = window->is_maximized();
    if (!now) return call.responder->reject(now.error());
    // The target state is the opposite of the state read just before.
    bool want = !*now;
    if (auto s = want ? window->maximize() : window->unmaximize(); !s) return call.responder->reject(s.error());
    // Answer once the window manager has applied it, so a following query reads the new state.
    auto responder = call.responder;
    // The responder is copied into the callback, which may run after this call has been served.
    // The answer is null whether or not the state was reached within 500 ms.
    window->wait_for_maximized(want, std::chrono::milliseconds(500), [responder](bool) { responder->resolve(nullptr); });
  } else if (command == "set_size") {
    const Json* v = argument(call, "value");
    // Without a `value` key the whole payload is read as the size, e.g.
    // {"width":400,"height":300}.
    auto size = v ? read_size(*v) : read_size(std::get_if<Json>(&call.payload) ? std::get<Json>(call.payload) : Json());
    if (!size) return call.responder->reject(invalid_args("value", full, "expected a size with width and height"));
    answer(call, window->set_size(size->first, size->second));
  } else if (command == "set_always_on_top") {
    const Json* v = argument(call, "value");
    if (!v || !v->is_boolean()) return call.responder->reject(invalid_args("value", full, "expected a boolean"));
    answer(call, window->set_always_on_top(v->get<bool>()));
  } else if (command == "is_maximized") {
    answer(call, window->is_maximized());
  } else if (command == "is_minimized") {
    answer(call, window->is_minimized());
  } else if (command == "is_visible") {
    answer(call, window->is_visible());
  } else if (command == "is_focused") {
    answer(call, window->has_keyboard_focus());
  } else if (command == "is_resizable") {
    answer(call, window->is_resizable());
  } else if (command == "inner_size" || command == "outer_size") {
    // Both inner_size and outer_size answer with the inner size.
    auto size = window->inner_size();
    if (!size) return call.responder->reject(size.error());
    call.responder->resolve(Json{{"width", size->first}, {"height", size->second}});
  } else if (command == "title") {
    answer(call, window->title());
  }
}

}  // namespace

bool handle_core_window_command(App& app, const std::string& command, InvokeCall& call) {
  const auto& known = core_window_commands();
  // An unknown name returns false before `call` is moved, so the caller still holds it. `command`
  // is captured by value because the queued job may run after this function returns.
  if (std::find(known.begin(), known.end(), command) == known.end()) return false;
  // The window is looked up when the call is served, after the window commands before it.
  serve_in_order(app.window_commands(), std::move(call),
                 [&app, command](InvokeCall served) { serve_core_window_command(app, command, served); });
  return true;
}

}  // namespace lumo::framework
