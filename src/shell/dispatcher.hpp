// The command dispatcher: one table of named commands, each registered in one line with its kind
// and its typed operation; arguments are decoded by key and type before the operation runs.
//
//   immediate_command("get_app_version", get_app_version, app_handle),
//   async_command("obs_connect", obs_connect, state<ObsState>, arg<std::string>("ip"),
//                 arg<std::uint16_t>("port"), opt_arg<std::string>("password")),
//
// Immediate operations run on the calling (main) thread inside the handler and return `Result<T>`,
// `Status` or a plain value; asynchronous ones return `Task<Result<T>>` (or `Task<Status>`) and run
// as detached tasks on the runtime. Each call is answered exactly once: the success value as JSON
// (T converted with nlohmann's to_json; nothing as null), an error as its text. Injected values:
// `calling_window` (Window&), `calling_window_ptr` (WindowPtr), `app_handle` (App&), `state<S>`
// (S&), `responder` (for deferred_command).
#pragma once

#include "common/async/runtime.hpp"
#include "common/result.hpp"
#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "shell/args.hpp"

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumo::shell {

using framework::InvokeCall;

// ---- parameters: page arguments by key, injected values by kind ----

template <class T>
struct PageArg {
  using value_type = T;
  std::string_view key;
  Result<T> decode(const InvokeCall& call, std::string_view command) const {
    return decode_required<T>(call.payload, command, key);
  }
};

template <class T>
struct OptPageArg {
  using value_type = std::optional<T>;
  std::string_view key;
  Result<std::optional<T>> decode(const InvokeCall& call, std::string_view command) const {
    return decode_optional<T>(call.payload, command, key);
  }
};

// The calling window, as `framework::Window&`.
struct CallingWindowArg {
  using value_type = std::reference_wrapper<framework::Window>;
  Result<value_type> decode(const InvokeCall& call, std::string_view) const { return std::ref(*call.window); }
};

// The calling window, as a shared handle (`framework::WindowPtr`).
struct CallingWindowPtrArg {
  using value_type = framework::WindowPtr;
  Result<value_type> decode(const InvokeCall& call, std::string_view) const { return call.window; }
};

// The application handle, as `framework::App&`.
struct AppArg {
  using value_type = std::reference_wrapper<framework::App>;
  Result<value_type> decode(const InvokeCall& call, std::string_view) const { return std::ref(*call.app); }
};

// A managed state by type, as `S&`. States are registered at start-up and live for the process.
template <class S>
struct StateArg {
  using value_type = std::reference_wrapper<S>;
  Result<value_type> decode(const InvokeCall& call, std::string_view) const { return std::ref(call.app->state<S>()); }
};

// The call's responder, for operations that answer later themselves (see deferred_command).
struct ResponderArg {
  using value_type = std::shared_ptr<framework::Responder>;
  Result<value_type> decode(const InvokeCall& call, std::string_view) const { return call.responder; }
};

template <class T>
constexpr PageArg<T> arg(std::string_view key) {
  return {key};
}
template <class T>
constexpr OptPageArg<T> opt_arg(std::string_view key) {
  return {key};
}
inline constexpr CallingWindowArg calling_window{};
inline constexpr CallingWindowPtrArg calling_window_ptr{};
inline constexpr AppArg app_handle{};
inline constexpr ResponderArg responder{};
template <class S>
inline constexpr StateArg<S> state{};

// ---- the table ----

enum class CommandKind { Immediate, Async };

struct Command {
  std::string name;
  CommandKind kind;
  // Decodes, runs and answers (immediate), or starts a task on `runtime` that does (async).
  std::function<void(InvokeCall, async::Runtime& runtime)> start;
};

namespace detail {

// Decodes the parameters in order; the first failure ends the decoding.
template <class Spec, class... Rest>
Result<std::tuple<typename Spec::value_type, typename Rest::value_type...>> decode_all(const InvokeCall& call,
                                                                                    std::string_view command,
                                                                                    const Spec& spec,
                                                                                    const Rest&... rest) {
  auto head = spec.decode(call, command);
  if (!head) return fail(std::move(head.error()));
  if constexpr (sizeof...(Rest) == 0) {
    return std::tuple<typename Spec::value_type>(std::move(*head));
  } else {
    auto tail = decode_all(call, command, rest...);
    if (!tail) return fail(std::move(tail.error()));
    return std::tuple_cat(std::tuple<typename Spec::value_type>(std::move(*head)), std::move(*tail));
  }
}

inline Result<std::tuple<>> decode_all(const InvokeCall&, std::string_view) { return std::tuple<>{}; }

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, std::string>> : std::true_type {};

// A command's outcome as the page's answer: records and values as JSON, nothing as null.
// Records declare their JSON shape beside them as `Json to_json(const Record&)`.
template <class T>
concept RecordWithJson = requires(const T& v) {
  { to_json(v) } -> std::convertible_to<Json>;
};

template <class T>
Json value_to_json(T&& value) {
  if constexpr (RecordWithJson<std::remove_cvref_t<T>>) {
    return to_json(value);
  } else {
    return Json(std::forward<T>(value));
  }
}

template <class R>
Result<Json> to_answer(R&& outcome) {
  using V = std::remove_cvref_t<R>;
  if constexpr (is_result<V>::value) {
    if (!outcome) return fail(std::move(outcome.error()));
    if constexpr (std::is_void_v<typename V::value_type>) {
      return Json(nullptr);
    } else {
      return value_to_json(std::move(*outcome));
    }
  } else {
    return value_to_json(std::forward<R>(outcome));
  }
}

template <class F, class Specs>
async::Task<void> run_async_command(InvokeCall call, std::string name, F fn, Specs specs) {
  auto args = std::apply([&](const auto&... s) { return decode_all(call, name, s...); }, specs);
  if (!args) {
    call.responder->reject(std::move(args.error()));
    co_return;
  }
  auto outcome = co_await std::apply(fn, std::move(*args));
  call.responder->respond(to_answer(std::move(outcome)));
}

}  // namespace detail

// A command that runs on the calling thread inside the dispatcher.
template <class F, class... Specs>
Command immediate_command(std::string name, F fn, Specs... specs) {
  auto start = [name, fn, specs...](InvokeCall call, async::Runtime&) {
    auto args = detail::decode_all(call, name, specs...);
    if (!args) {
      call.responder->reject(std::move(args.error()));
      return;
    }
    call.responder->respond(detail::to_answer(std::apply(fn, std::move(*args))));
  };
  return Command{std::move(name), CommandKind::Immediate, std::move(start)};
}

// An immediate command whose operation answers through the injected `responder` itself, possibly
// later from the main thread (for example once the window manager has carried out a request).
// The dispatcher answers only a decoding failure.
template <class F, class... Specs>
Command deferred_command(std::string name, F fn, Specs... specs) {
  auto start = [name, fn, specs...](InvokeCall call, async::Runtime&) {
    auto args = detail::decode_all(call, name, specs...);
    if (!args) {
      call.responder->reject(std::move(args.error()));
      return;
    }
    std::apply(fn, std::move(*args));
  };
  return Command{std::move(name), CommandKind::Immediate, std::move(start)};
}

// A command that runs as a detached task on the runtime; the task decodes, runs and answers.
template <class F, class... Specs>
Command async_command(std::string name, F fn, Specs... specs) {
  auto start = [name, fn, specs = std::tuple<Specs...>(specs...)](InvokeCall call, async::Runtime& runtime) {
    runtime.spawn([call = std::move(call), name, fn, specs]() mutable {
      return detail::run_async_command(std::move(call), name, fn, specs);
    });
  };
  return Command{std::move(name), CommandKind::Async, std::move(start)};
}

class Dispatcher {
 public:
  explicit Dispatcher(std::vector<Command> commands, async::Runtime& runtime = async::Runtime::global());

  // Exact, case-sensitive match of the whole name; nullptr when there is none.
  const Command* find(std::string_view name) const;

  // Handles one admitted call. False when the name is unknown (the framework then answers
  // "Command {} not found"); true when the call has been answered or its task will answer it.
  bool dispatch(InvokeCall call) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Command, Hash, std::equal_to<>> commands_;
  async::Runtime* runtime_;
};

// The program's command table.
std::vector<Command> program_commands();

// The handler that the application installs for the program's own commands.
framework::InvokeHandler invoke_handler();

}  // namespace lumo::shell
