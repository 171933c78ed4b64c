// The framework's own "window" commands ("plugin:window|<command>"), on the Window interface.
#pragma once

#include "framework/app.hpp"

namespace lumo::framework {

// The commands handle_core_window_command() knows.
const std::vector<std::string>& core_window_commands();

// Answers the call and returns true for a known command; false for an unknown one.
// A "label" argument names the target window; without it the calling window is meant.
bool handle_core_window_command(App& app, const std::string& command, InvokeCall& call);

}  // namespace lumo::framework
