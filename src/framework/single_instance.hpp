// Single instance: the first start of the program listens on a per-user local socket named after
// the application identifier; a later start hands its working folder and arguments over to it and
// ends with status 0 before any window exists.
#pragma once

#include "common/result.hpp"
#include "framework/app.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::framework {

// The abstract socket name: a NUL byte, then "<identifier>-sim".
std::string single_instance_socket_name(std::string_view identifier);

// "<cwd>|<arg>|<arg>...\0"
std::string encode_handover(std::string_view cwd, const std::vector<std::string>& args);
struct Handover {
  std::string cwd;
  std::vector<std::string> args;
};
// Splits at every "|" (the first part is the working folder); a trailing NUL and what follows it
// are dropped.
Handover decode_handover(std::string_view data);

// Outcome of trying to become the one instance.
struct InstanceClaim {
  enum class Role {
    Primary,   // bound and listening on `listen_fd`
    HandedOver,  // another instance took the message
    Ordinary,  // the name is taken but nobody answers (or another user holds it): run on our own
  };
  Role role = Role::Ordinary;
  int listen_fd = -1;
};
// Binds the name, or connects to its holder and sends `message`. Fails only on unexpected socket
// errors.
Result<InstanceClaim> claim_instance(const std::string& socket_name, std::string_view message);

// Called on the main thread for each later start, never before the setup hook has returned.
using SingleInstanceCallback = std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SingleInstanceCallback callback);
  ~SingleInstancePlugin() override;
  std::string name() const override { return "single-instance"; }
  // Exits the process with status 0 when another instance took the hand-over.
  Status init(App& app) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumo::framework
