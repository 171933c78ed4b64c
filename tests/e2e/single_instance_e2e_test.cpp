// Single instance per user: two users' programs on one display (the test runs as root, the other
// user is `nobody`). Each user's first start is that user's primary, and each user's later starts
// hand over to their own, with the runtime folders usable, missing or unusable; a primary killed
// with SIGKILL leaves nothing that stops the next start. One user's later starts meet the first
// whatever happens to the runtime folder between them, and the hand-over brings main to the
// desktop the user is on.
#include "driven_program.hpp"
#include "support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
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

// The processes whose "main" is shown.
std::set<pid_t> processes_showing_main(const X11Session& x) {
  std::set<pid_t> pids;
  for (const std::string& id : x.find_windows("^Lumo lumo$")) {
    const std::string pid = x.window_property(id, "_NET_WM_PID");
    if (auto eq = pid.find("= "); eq != std::string::npos) pids.insert(std::stoi(pid.substr(eq + 2)));
  }
  return pids;
}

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

  // The name the user's primary listens on, as /proc/net/unix shows it: the same whatever the
  // runtime folder.
  std::string socket_of(bool other_user, Runtime) const {
    return "@" + identifier() + "-" + std::to_string(other_user ? other.uid : getuid()) + "-sim";
  }

  std::optional<Process> start(bool other_user, Runtime runtime) const {
    auto env = environment(other_user, runtime);
    return other_user ? Process::spawn({LUMO_TESTCONFIG_BIN}, env, true, -1, -1, false, &other)
                      : Process::spawn({LUMO_TESTCONFIG_BIN}, env);
  }

  std::set<pid_t> shown_mains() const { return processes_showing_main(x); }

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

// One user's starts while the runtime folder changes between them.
struct RuntimeFolderE2E : DrivenProgram {
  enum class Folder { MadeLater, Unset, ReadOnly, Usable, OpenToAll };

  void SetUp() override {
    if (!x.ok()) GTEST_SKIP() << "no X session: " << x.error();
    serve_pages(server);
    // A read-only folder is a read-only file system mounted there, in a mount namespace of the
    // program's own.
    fs::create_directories(folder(Folder::ReadOnly));
    fs::permissions(folder(Folder::ReadOnly), fs::perms::owner_all);
    read_only_works = run_capture({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                   "mount -t tmpfs -o ro,mode=0700 lumo-ro \"$0\" && ! touch \"$0/x\" 2>/dev/null",
                                   folder(Folder::ReadOnly).string()},
                                  x.environment())
                          .has_value();
  }

  fs::path folder(Folder f) const {
    switch (f) {
      case Folder::MadeLater: return x.root() / "runtime-later";
      case Folder::ReadOnly: return x.root() / "runtime-read-only";
      case Folder::Usable: return x.root() / "runtime";
      case Folder::OpenToAll: return x.root() / "runtime-open";
      case Folder::Unset: break;
    }
    return {};
  }

  std::optional<Process> start(Folder f) {
    std::vector<std::string> env;
    for (const std::string& e : x.environment())
      if (!e.starts_with("XDG_RUNTIME_DIR=")) env.push_back(e);
    if (f != Folder::Unset) env.push_back("XDG_RUNTIME_DIR=" + folder(f).string());
    env.push_back("LUMO_TEST_PORT=" + std::to_string(server.port()));
    env.push_back(kLongSplash);
    if (f == Folder::OpenToAll) {
      fs::create_directories(folder(f));
      fs::permissions(folder(f), fs::perms::all);
    }
    if (f != Folder::ReadOnly) return Process::spawn({LUMO_TESTCONFIG_BIN}, env);
    return Process::spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                           "mount -t tmpfs -o ro,mode=0700 lumo-ro \"$1\" && exec \"$0\"", LUMO_TESTCONFIG_BIN,
                           folder(f).string()},
                          env);
  }

  bool read_only_works = false;
};

// A first start whose runtime folder is missing (and made afterwards) or read-only; later starts
// with the folder made, unset, read-only, usable or open to all: each later one hands over and
// ends with 0, and the first one's main is the one main window shown.
TEST_F(RuntimeFolderE2E, EveryStartMeetsTheFirstWhateverTheRuntimeFolder) {
  using F = Folder;
  const std::string name = "@com.brisol.lumolumo.test" + std::to_string(server.port()) + "-" +
                           std::to_string(getuid()) + "-sim";
  struct Case {
    const char* what;
    Folder first;
  };
  const Case cases[] = {{"missing at first, made later", F::MadeLater}, {"read-only", F::ReadOnly}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.first == F::ReadOnly && !read_only_works) {
      std::printf("skipped the read-only case: no mount namespace here\n");
      continue;
    }
    fs::remove_all(folder(F::MadeLater));
    auto first = start(c.first);
    ASSERT_TRUE(first);
    ASSERT_TRUE(poll([&] { return unix_socket_bound(name) || first->wait(0ms); }, kLong) && !first->wait(0ms))
        << "the first start holds no claim";
    ASSERT_TRUE(poll([&] { return driver.said_hello("main"); }, kLong)) << "the main page never ran";
    // The folder appears after the first start, as a session's libraries would make it.
    fs::create_directories(folder(F::MadeLater));
    fs::permissions(folder(F::MadeLater), fs::perms::owner_all);

    for (Folder later : {F::MadeLater, F::Unset, F::ReadOnly, F::Usable, F::OpenToAll}) {
      if (later == F::ReadOnly && !read_only_works) continue;
      SCOPED_TRACE("later start " + std::to_string(static_cast<int>(later)));
      auto next = start(later);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->wait(kLong), std::optional<int>(0)) << "the later start did not hand over";
      EXPECT_TRUE(poll([&] { return processes_showing_main(x) == std::set<pid_t>{first->pid()}; }, kLong))
          << "main shown by " << testing::PrintToString(processes_showing_main(x));
    }
    first->kill();
    ASSERT_TRUE(poll([&] { return processes_showing_main(x).empty(); }, kLong));
  }
}

// The program as DrivenProgram starts it: main shown after a short splash.
struct HandOverE2E : DrivenProgram {};

// A second start brings main onto the desktop the user is on, shown, unminimized and focused: from
// the other desktop, minimized there, minimized here, and covered by another window here.
TEST_F(HandOverE2E, SecondStartBringsMainToTheUsersDesktop) {
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto out = run_capture(args, x.environment()).value_or("");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  };
  xdotool({"set_num_desktops", "2"});
  ASSERT_TRUE(poll([&] { return xdotool({"get_num_desktops"}) == "2"; }, kLong));
  ASSERT_EQ(xdotool({"get_desktop"}), "0");
  ASSERT_TRUE(focus(main_window));

  struct Case {
    const char* what;
    bool minimized;
    bool other_desktop;
    bool covered;
  };
  const Case cases[] = {
      {"on the other desktop", false, true, false},
      {"minimized on the other desktop", true, true, false},
      {"minimized", true, false, false},
      {"covered", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.covered) {
      ASSERT_EQ(driver.call("main", "open_detached_window",
                            {{"label", "global-chat-detached"}, {"url", page("cover")}, {"title", "Cover"},
                             {"width", 1280}, {"height", 1024}}),
                ok(true));
      const std::string cover = wait_window("Cover");
      ASSERT_FALSE(cover.empty());
      ASSERT_TRUE(focus(cover));
    }
    if (c.minimized) {
      xdotool({"windowminimize", main_window});
      ASSERT_TRUE(poll([&] { return is_hidden_state(x, main_window); }, kLong)) << "not minimized";
    }
    if (c.other_desktop) {
      xdotool({"set_desktop_for_window", main_window, "1"});
      ASSERT_TRUE(poll([&] { return xdotool({"get_desktop_for_window", main_window}) == "1"; }, kLong));
      ASSERT_TRUE(poll([&] { return x.find_windows("^Lumo lumo$").empty(); }, kLong)) << "main still mapped";
    }

    auto second = x.spawn({LUMO_TESTCONFIG_BIN},
                          {"LUMO_TEST_PORT=" + std::to_string(server.port()), "LUMO_TEST_SPLASH_DELAY_MS=300"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->wait(kLong), std::optional<int>(0));
    const unsigned long id = parse_window_id(main_window);
    EXPECT_TRUE(poll(
        [&] {
          const auto shown = x.find_windows("^Lumo lumo$");
          return xdotool({"get_desktop"}) == "0" && xdotool({"get_desktop_for_window", main_window}) == "0" &&
                 std::find(shown.begin(), shown.end(), main_window) != shown.end() &&
                 !is_hidden_state(x, main_window) && input_focus(x) == id;
        },
        kLong))
        << "desktop " << xdotool({"get_desktop"}) << ", main on " << xdotool({"get_desktop_for_window", main_window})
        << ", " << x.window_property(main_window, "_NET_WM_STATE") << ", focus " << input_focus(x);
    if (c.covered) {
      EXPECT_EQ(driver.call("main", "close_detached_window", {{"label", "global-chat-detached"}}), ok(true));
    }
  }
}

}  // namespace
}  // namespace lumo::test::e2e
