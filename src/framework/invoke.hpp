// The page bridge's view of one command call, as the program's command handler receives it.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace lumo::framework {

using Json = nlohmann::ordered_json;

class App;
class Window;

// Arguments as the page sent them: one JSON value (normally an object), or raw bytes.
using InvokePayload = std::variant<Json, std::vector<std::uint8_t>>;

// Answers a page's call exactly once. Safe to use from any thread: the answer is carried to the
// main thread. Later answers after the first are ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(std::string text) = 0;

  void respond(Result<Json> r) { r ? resolve(std::move(*r)) : reject(std::move(r.error())); }
};

struct InvokeCall {
  std::string command;
  InvokePayload payload;
  std::shared_ptr<Window> window;  // the calling window (its label identifies it)
  App* app = nullptr;              // the application handle; lives for the whole process
  std::shared_ptr<Responder> responder;
};

// The program's own command handler. Runs on the main thread. Returns false when it does not know
// the command (the framework then rejects the call with "Command {} not found").
using InvokeHandler = std::function<bool(InvokeCall call)>;

}  // namespace lumo::framework
