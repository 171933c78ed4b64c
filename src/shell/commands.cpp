// The program's command table: one line per command.
#include "obs/connection_commands.hpp"
#include "obs/scene_commands.hpp"
#include "shell/app_version.hpp"
#include "shell/dispatcher.hpp"
#include "shell/hotkeys/hotkeys.hpp"
#include "shell/stats/stats.hpp"
#include "shell/update/update.hpp"
#include "shell/studio/studio.hpp"
#include "shell/windows/window_commands.hpp"
#include "webcast_backup/commands.hpp"

#include <cstdint>
#include <memory>

namespace lumo::shell {

namespace {

using framework::Responder;
using framework::WindowPtr;

// Turns a Result<bool> into the framework's answer and sends it. The lambda holds a shared
// reference to the responder, so the responder stays alive until the window code calls back,
// however late that is.
BoolAnswer answer_through(std::shared_ptr<Responder> responder) {
  return [responder = std::move(responder)](Result<bool> outcome) {
    responder->respond(detail::to_answer(std::move(outcome)));
  };
}

// Adapts win_toggle_maximize's callback form to the responder handed to a deferred command.
void invoke_win_toggle_maximize(WindowPtr window, std::shared_ptr<Responder> responder) {
  win_toggle_maximize(std::move(window), answer_through(std::move(responder)));
}

// Receives the arguments in the table's order; the two minimum sizes are nullopt when the page
// leaves them out or sends null.
void invoke_open_detached_window(framework::App& app, std::shared_ptr<Responder> responder, std::string label,
                                 std::string url, std::string title, double width, double height,
                                 std::optional<double> min_width, std::optional<double> min_height) {
  open_detached_window(app,
                       DetachedWindowArgs{std::move(label), std::move(url), std::move(title), width, height,
                                          min_width, min_height},
                       answer_through(std::move(responder)));
}

// A window command: served once every earlier window command (the framework's included) has
// answered, so that one waiting for the window manager is not overtaken.
Command in_window_order(Command command) {
  // Replaces start with a version that queues the call. The original start is moved into this
  // lambda and copied again into each queued continuation.
  command.start = [start = std::move(command.start)](InvokeCall call, async::Runtime& runtime) {
    // A call without an app has no window queue to join, so it starts at once.
    if (!call.app) return start(std::move(call), runtime);
    // runtime is captured by reference, so it has to outlive every call still waiting in the
    // queue.
    framework::serve_in_order(call.app->window_commands(), std::move(call),
                              [start, &runtime](InvokeCall served) { start(std::move(served), runtime); });
  };
  return command;
}

}  // namespace

// Each entry gives the command name, the function and, in the function's parameter order, the
// source of each argument: the calling window, the app, the responder, a shared state, or a
// payload key through arg (required) or opt_arg (missing or null allowed).
std::vector<Command> program_commands() {
  using backup::WebcastBackupState;
  using obs::ObsState;
  // Only the five window commands are wrapped in in_window_order. The deferred entry passes a
  // responder so its function answers later, and the OBS and backup entries use async_command with
  // functions returning tasks. Payload keys are matched exactly, so a camelCase name such as
  // manifestUrl must be spelled as the pages send it.
  return {
      in_window_order(immediate_command("win_close", win_close, calling_window)),
      in_window_order(immediate_command("win_minimize", win_minimize, calling_window)),
      in_window_order(deferred_command("win_toggle_maximize", invoke_win_toggle_maximize, calling_window_ptr, responder)),
      in_window_order(deferred_command("open_detached_window", invoke_open_detached_window, app_handle, responder,
                                       arg<std::string>("label"), arg<std::string>("url"), arg<std::string>("title"),
                                       arg<double>("width"), arg<double>("height"), opt_arg<double>("minWidth"),
                                       opt_arg<double>("minHeight"))),
      in_window_order(immediate_command("close_detached_window", close_detached_window, app_handle,
                                        arg<std::string>("label"))),
      immediate_command("open_folder", studio::open_folder, arg<std::string>("file")),
      immediate_command("read_beauty_file", studio::read_beauty_file),
      immediate_command("save_beauty_file", studio::save_beauty_file, arg<std::string>("data")),
      immediate_command("update_filter_from_url", studio::update_filter_from_url, arg<std::string>("file"),
                        arg<std::string>("url"), opt_arg<std::string>("subfolder")),
      immediate_command("get_app_version", get_app_version, app_handle),
      immediate_command("get_runtime_stats", stats::get_runtime_stats),
      immediate_command("set_global_hotkeys", hotkeys::set_global_hotkeys_command, app_handle,
                        state<hotkeys::GlobalHotkeyState>, arg<std::vector<std::string>>("keys")),
      immediate_command("check_custom_update", check_custom_update, app_handle, arg<std::string>("manifestUrl")),
      immediate_command("run_custom_update", run_custom_update, app_handle, arg<std::string>("manifestUrl")),

      async_command("obs_connect", obs::obs_connect, state<ObsState>, arg<std::string>("ip"),
                    arg<std::uint16_t>("port"), opt_arg<std::string>("password")),
      async_command("obs_get_status", obs::obs_get_status, state<ObsState>),
      async_command("obs_disconnect", obs::obs_disconnect, state<ObsState>),
      async_command("obs_get_scenes", obs::obs_get_scenes, state<ObsState>),
      async_command("obs_set_scene", obs::obs_set_scene, state<ObsState>, arg<std::string>("sceneName")),

      async_command("webcast_backup_sync_auth", backup::webcast_backup_sync_auth, state<WebcastBackupState>,
                    arg<std::string>("serverUrl"), arg<std::string>("overlayToken"), arg<std::uint64_t>("userId"),
                    opt_arg<std::string>("username")),
      async_command("webcast_backup_get_status", backup::webcast_backup_get_status, state<WebcastBackupState>),
      async_command("webcast_backup_clear_auth", backup::webcast_backup_clear_auth, state<WebcastBackupState>),
  };
}

framework::InvokeHandler invoke_handler() {
  // Built once; every call through the returned handler shares this immutable table, which the
  // lambda keeps alive.
  auto dispatcher = std::make_shared<const Dispatcher>(program_commands());
  return [dispatcher](InvokeCall call) { return dispatcher->dispatch(std::move(call)); };
}

}  // namespace lumo::shell
