// The platform-neutral half of the application builder.
#include "framework/app.hpp"

#include "common/crypto/crypto.hpp"

#include <cstdio>
#include <cstdlib>

namespace lumo::framework {
namespace {

std::string make_invoke_key() {
  // 16 random bytes, Z85-encoded, give a 20-character key. Either failure ends the process with
  // status 101 through fatal().
  auto bytes = crypto::random_bytes(16);
  if (!bytes) Builder::fatal("cannot draw the invoke key: " + bytes.error());
  auto text = crypto::z85_encode(*bytes);
  if (!text) Builder::fatal("cannot encode the invoke key: " + text.error());
  return *text;
}

}  // namespace

Builder::Builder() : invoke_key_(make_invoke_key()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(std::function<Status(App&)> hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

const std::string& Builder::invoke_key() const { return invoke_key_; }

void App::missing_state(const char* type) { Builder::fatal(std::string("no managed state of type ") + type); }

void Builder::fatal(std::string_view message) {
  // %.*s prints exactly the view's bytes, since a string_view need not end in a NUL.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  // _Exit skips destructors and atexit handlers, which is why all streams are flushed first.
  std::_Exit(101);
}

}  // namespace lumo::framework
