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

// Where the claim lives on Linux. Every start of one user meets at the abstract socket name
// "\0<identifier>-<uid>-sim", whatever its environment says. Abstract names are one namespace for
// the whole machine, so another user can bind that name first; only then does the claim move to the
// user's runtime folder, when it is usable (an absolute path to a folder of this user's own with
// mode 0700, not a link, short enough for a socket address): the socket "<runtime>/<identifier>-sim"
// and beside it the lock file "<identifier>-sim.lock".
struct InstanceAddress {
  std::string name;    // a NUL byte and then the abstract name
  std::string socket;  // the socket in the runtime folder; empty without a usable one
  std::string lock;    // its lock file; empty without a usable runtime folder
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
    Primary,     // bound and listening on `listen_fd`
    HandedOver,  // another instance took the message
    Ordinary,    // the claim is taken but nobody of this user answers: run on our own
  };
  Role role = Role::Ordinary;
  int listen_fd = -1;
  int lock_fd = -1;  // a primary's lock, held for its whole life (runtime folder only)
  bool held_by_other_user = false;  // another user holds the name, and there is no runtime folder to move to
  bool in_runtime_folder = false;   // the claim was made, or handed over, in the runtime folder
};
// Becomes the primary, or hands `message` over to the user's primary. At the abstract name: bind
// and listen there, unless an instance that moved to the runtime folder is running (it takes the
// message); or connect to its holder. When the name is held by another user, or bound by one that
// never answers, the same in the runtime folder: take the lock, replace a socket file left behind,
// bind and listen; or connect to the lock's holder. Fails only on unexpected socket or file errors.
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
