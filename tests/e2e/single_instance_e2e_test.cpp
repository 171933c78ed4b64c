// Single instance per user: two users' programs on one display (the test runs as root, the other
// user is `nobody`). Each user's first start is that user's primary, and each user's later starts
// hand over to their own, with the runtime folders usable, missing or unusable; a primary killed
// with SIGKILL leaves nothing that stops the next start.
#include "driven_program.hpp"
#include "support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace lumo::test::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using lumo::test::ScratchFolder;

enum class Runtime { Usable, Unset, Unusable };

struct SingleInstanceE2E : DrivenProgram {
  Process::User other{65534, 65534};
  ScratchFolder other_root{"lumo-other-user"};

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to start the program as a second user";
    if (const passwd* nobody = getpwnam("nobody")) other = {nobody->pw_uid, nobody->pw_gid};
    if (!x.ok()) GTEST_SKIP() << "no X session: " << x.error();
    serve_pages(server);
    ASSERT_FALSE(other_root.path.empty());
    ASSERT_EQ(chown(other_root.path.c_str(), other.uid, other.gid), 0);
    for (const char* sub : {"home", "data", "cache", "config", "runtime", "shared-runtime"}) {
      fs::create_directory(other_root.path / sub);
      ASSERT_EQ(chown((other_root.path / sub).c_str(), other.uid, other.gid), 0);
    }
    fs::permissions(other_root.path / "runtime", fs::perms::owner_all);
    fs::permissions(other_root.path / "shared-runtime", fs::perms::owner_all | fs::perms::group_all |
                                                             fs::perms::others_read | fs::perms::others_exec);
  }

  std::string identifier() const { return "com.brisol.lumolumo.test" + std::to_string(server.port()); }

  // The session's environment with `runtime`, for the test's own user or the other one.
  std::vector<std::string> environment(bool other_user, Runtime runtime) const {
    std::vector<std::string> env;
    for (const std::string& e : x.environment()) {
      if (e.starts_with("XDG_RUNTIME_DIR=")) continue;
      if (other_user && (e.starts_with("HOME=") || e.starts_with("XDG_"))) continue;
      env.push_back(e);
    }
    const fs::path root = other_user ? other_root.path : x.root();
    if (other_user)
      for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
                               {"XDG_CONFIG_HOME", "config"}})
        env.push_back(std::string(name) + "=" + (root / sub).string());
    if (runtime == Runtime::Usable) env.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
    // Unusable: the user's own folder, but readable by everybody.
    if (runtime == Runtime::Unusable) env.push_back("XDG_RUNTIME_DIR=" + (root / "shared-runtime").string());
    env.push_back("LUMO_TEST_PORT=" + std::to_string(server.port()));
    env.push_back(kLongSplash);
    return env;
  }

  // The name the user's primary listens on, as /proc/net/unix shows it.
  std::string socket_of(bool other_user, Runtime runtime) const {
    if (runtime == Runtime::Usable)
      return ((other_user ? other_root.path : x.root()) / "runtime" / (identifier() + "-sim")).string();
    return "@" + identifier() + "-" + std::to_string(other_user ? other.uid : getuid()) + "-sim";
  }

  std::optional<Process> start(bool other_user, Runtime runtime) const {
    auto env = environment(other_user, runtime);
    return other_user ? Process::spawn({LUMO_TESTCONFIG_BIN}, env, true, -1, -1, false, &other)
                      : Process::spawn({LUMO_TESTCONFIG_BIN}, env);
  }

  // The processes whose "main" is shown.
  std::set<pid_t> shown_mains() const {
    std::set<pid_t> pids;
    for (const std::string& id : x.find_windows("^Lumo lumo$")) {
      const std::string pid = x.window_property(id, "_NET_WM_PID");
      if (auto eq = pid.find("= "); eq != std::string::npos) pids.insert(std::stoi(pid.substr(eq + 2)));
    }
    return pids;
  }

  // A start that becomes its user's primary: it holds the user's socket.
  std::optional<Process> start_primary(bool other_user, Runtime runtime) {
    auto p = start(other_user, runtime);
    if (!p) return p;
    const std::string socket = socket_of(other_user, runtime);
    EXPECT_TRUE(poll([&] { return unix_socket_bound(socket) || p->wait(0ms); }, kLong) && !p->wait(0ms))
        << "no primary on " << socket << "; ended with " << p->wait(0ms).value_or(-1);
    return p;
  }

  // A later start of the same user hands over and ends with 0, and `primary` shows "main".
  void hand_over_to(Process& primary, bool other_user, Runtime runtime, const std::set<pid_t>& shown_before) {
    auto later = start(other_user, runtime);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->wait(kLong), std::optional<int>(0)) << "the later start did not hand over";
    std::set<pid_t> expected = shown_before;
    expected.insert(primary.pid());
    EXPECT_TRUE(poll([&] { return shown_mains() == expected; }, kLong))
        << "main shown by " << testing::PrintToString(shown_mains()) << ", expected "
        << testing::PrintToString(expected);
  }
};

TEST_F(SingleInstanceE2E, EachUserHandsOverToTheirOwnFirstStart) {
  struct Case {
    const char* what;
    Runtime mine, theirs;
  } cases[] = {
      {"runtime folders", Runtime::Usable, Runtime::Usable},
      {"no runtime folders", Runtime::Unset, Runtime::Unset},
      {"the other user's runtime folder readable by all", Runtime::Usable, Runtime::Unusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This user's program runs first; the other user's first start is still their own primary.
    auto mine = start_primary(false, c.mine);
    ASSERT_TRUE(mine);
    auto theirs = start_primary(true, c.theirs);
    ASSERT_TRUE(theirs);
    if (HasFailure()) return;

    // The other user's second start reaches their primary, and only that one.
    hand_over_to(*theirs, true, c.theirs, {});
    EXPECT_FALSE(mine->wait(0ms)) << "this user's program ended";

    // This user's own second start still reaches this user's program.
    hand_over_to(*mine, false, c.mine, {theirs->pid()});
    EXPECT_FALSE(theirs->wait(0ms)) << "the other user's program ended";

    // Killed outright, the other user's primary leaves nothing that keeps the next start from
    // becoming the primary, which the start after it hands over to.
    ::kill(theirs->pid(), SIGKILL);
    EXPECT_EQ(theirs->wait(kLong), std::optional<int>(128 + SIGKILL));
    auto next = start_primary(true, c.theirs);
    ASSERT_TRUE(next);
    hand_over_to(*next, true, c.theirs, {mine->pid()});

    mine->kill();
    theirs->kill();
    next->kill();
    ASSERT_TRUE(poll([&] { return shown_mains().empty(); }, kLong)) << "windows of this case stay shown";
  }
}

}  // namespace
}  // namespace lumo::test::e2e
