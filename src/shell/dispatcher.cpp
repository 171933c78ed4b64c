/*
 * Keeps the command table keyed by name and passes each call to its command's start function with
 * the stored runtime.
 */
#include "shell/dispatcher.hpp"

namespace lumo::shell {

Dispatcher::Dispatcher(std::vector<Command> commands, async::Runtime& runtime) : runtime_(&runtime) {
  for (auto& c : commands) {
    // Copied first because emplace's arguments may be evaluated in any order. If a name repeats,
    // emplace keeps the first command.
    auto name = c.name;
    commands_.emplace(std::move(name), std::move(c));
  }
}

const Command* Dispatcher::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

bool Dispatcher::dispatch(InvokeCall call) const {
  const Command* command = find(call.command);
  if (command == nullptr) return false;
  command->start(std::move(call), *runtime_);
  return true;
}

}  // namespace lumo::shell
