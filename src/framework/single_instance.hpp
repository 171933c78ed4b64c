// Single instance: the first start of the program listens on a per-user local socket named after
// the application identifier; a later start of the same user hands its working folder and arguments
// over to it and ends with status 0 before any window exists.
#pragma once

#include "common/result.hpp"
#include "framework/app.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::framework {

// Where the claim lives on Linux. In the user's runtime folder when it is usable (an absolute path
// to a folder of this user's own with mode 0700, not a link, short enough for a socket address):
// the socket "<runtime>/<identifier>-sim" and beside it the lock file "<identifier>-sim.lock".
// Otherwise the abstract socket name "\0<identifier>-<uid>-sim", and no lock.
struct InstanceAddress {
  std::string socket;  // a path, or a NUL byte and then the abstract name
  std::string lock;    // empty for an abstract name
  bool operator==(const InstanceAddress&) const = default;
};
// `runtime_dir` is XDG_RUNTIME_DIR's value (null when unset).
InstanceAddress single_instance_address(std::string_view identifier, const char* runtime_dir, std::uint32_t uid);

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
  int lock_fd = -1;  // a primary's lock, held for its whole life (path addresses only)
  bool held_by_other_user = false;  // Ordinary because another user holds the name
};
// Becomes the primary (takes the lock, replaces a socket file left behind, binds and listens), or
// connects to the primary and sends `message`. Fails only on unexpected socket or file errors.
Result<InstanceClaim> claim_instance(const InstanceAddress& address, std::string_view message);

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
