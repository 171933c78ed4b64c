// A private X session for tests that open windows: Xvfb on a free display, optionally openbox
// (maximize/minimize need a window manager) and xcompmgr (true transparency), and XDG/HOME folders
// of its own in a temporary folder. Everything it starts is stopped when it goes away, and dies with
// the test process when that one is killed.
#pragma once

#include <chrono>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lumo::test {

// A child process with its standard output on a pipe that can be read line by line. It leads a
// process group of its own, which is stopped as a whole when the Process goes away, and it is
// killed when the thread that started it ends (so start long-lived children from the test's own
// thread). Its exit is observed without reaping it until then, so that its group id cannot be
// taken by another process before the group is swept.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& o) noexcept { *this = std::move(o); }
  Process& operator=(Process&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(out_, o.out_);
    std::swap(buffer_, o.buffer_);
    std::swap(status_, o.status_);
    return *this;
  }
  ~Process() { kill(); }

  // Another user, for a test that runs as root.
  struct User {
    uid_t uid;
    gid_t gid;
  };

  // Starts argv[0] (looked up in PATH) with `env` ("NAME=value" entries). With capture, its stdout
  // goes to a pipe and its stderr stays the test's (or joins stdout with merge_stderr); otherwise
  // both go to /dev/null. With `user`, the child runs as that user, without supplementary groups.
  static std::optional<Process> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                      bool capture = true, int extra_fd = -1, int extra_fd_target = -1,
                                      bool merge_stderr = false, const User* user = nullptr) {
    int pipefd[2] = {-1, -1};
    if (capture && pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      setpgid(0, 0);
      // Before the death signal: a change of user clears it.
      if (user && (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0)) _exit(126);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // the test ended before the line above
      if (capture) {
        dup2(pipefd[1], 1);
        if (merge_stderr) dup2(pipefd[1], 2);
      } else if (int null = open("/dev/null", O_WRONLY); null >= 0) {
        dup2(null, 1), dup2(null, 2);  // servers: quiet
      }
      if (extra_fd >= 0) dup2(extra_fd, extra_fd_target);  // dup2 clears close-on-exec
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    setpgid(pid, pid);  // also here, so that the group exists whichever side runs first
    Process p;
    p.pid_ = pid;
    if (capture) {
      close(pipefd[1]);
      p.out_ = pipefd[0];
    }
    return p;
  }

  pid_t pid() const { return pid_; }

  // The next line of output (without the newline), or nullopt at end of output or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (out_ < 0) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        close(out_);
        out_ = -1;
        if (!buffer_.empty()) {
          std::string rest = std::move(buffer_);
          buffer_.clear();
          return rest;
        }
        return std::nullopt;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one starts with `prefix`; returns it, or nullopt on time-out / end.
  std::optional<std::string> wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout,
                                           std::vector<std::string>* seen = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = read_line(left);
      if (!line) return std::nullopt;
      if (seen) seen->push_back(*line);
      if (line->starts_with(prefix)) return line;
    }
  }

  // The exit status (or 128 + signal), or nullopt when it has not ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (status_ || pid_ <= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // SIGTERM to its process group, SIGKILL to what is left of it after a moment, then reaps it.
  void kill() {
    if (pid_ > 0) {
      if (!status_) {
        ::kill(-pid_, SIGTERM);
        if (!wait(std::chrono::milliseconds(2000))) {
          ::kill(-pid_, SIGKILL);
          wait(std::chrono::milliseconds(2000));
        }
      }
      // The leader, unreaped, still holds the group's id: this reaches only its own members.
      ::kill(-pid_, SIGKILL);
      if (status_) waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// Runs a command to its end and returns its output (stdout), or nullopt when it failed.
inline std::optional<std::string> run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto p = Process::spawn(argv, env);
  if (!p) return std::nullopt;
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = p->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now())))
    out += *line + "\n";
  auto status = p->wait(std::chrono::milliseconds(2000));
  if (!status || *status != 0) return std::nullopt;
  return out;
}

struct X11Options {
  bool window_manager = true;  // openbox
  bool compositor = false;     // xcompmgr
  std::string screen = "1280x1024x24";
};

class X11Session {
 public:
  using Options = X11Options;

  // Starts the session; nullopt-like empty `display()` means it could not start (see error()).
  explicit X11Session(Options options = {}) {
    char tmpl[] = "/tmp/lumo-x11-XXXXXX";
    if (!mkdtemp(tmpl)) {
      error_ = "mkdtemp failed";
      return;
    }
    root_ = tmpl;
    for (const char* sub : {"home", "data", "cache", "config", "runtime"}) std::filesystem::create_directories(root_ / sub);
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    auto xvfb = Process::spawn({"Xvfb", "-displayfd", "3", "-screen", "0", options.screen, "-nolisten", "tcp",
                                "-noreset", "-auth", "/dev/null"},
                               base_environment(), false, fds[1], 3);
    close(fds[1]);
    if (!xvfb) {
      close(fds[0]);
      error_ = "cannot start Xvfb";
      return;
    }
    xvfb_ = std::move(*xvfb);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      error_ = "Xvfb did not report a display";
      return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));

    if (options.window_manager) {
      auto wm = Process::spawn({"openbox", "--sm-disable"}, environment(), false);
      if (!wm) {
        error_ = "cannot start openbox";
        display_.clear();
        return;
      }
      wm_ = std::move(*wm);
      // Ready once it has claimed the EWMH check window on the root.
      bool ready = false;
      for (int i = 0; i < 200 && !ready; ++i) {
        auto out = run_capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, environment());
        ready = out && out->find("window id") != std::string::npos;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!ready) {
        error_ = "openbox did not come up";
        display_.clear();
        return;
      }
    }
    if (options.compositor) {
      auto comp = Process::spawn({"xcompmgr"}, environment(), false);
      if (comp) compositor_ = std::move(*comp);
    }
  }

  ~X11Session() {
    compositor_.kill();
    wm_.kill();
    xvfb_.kill();
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }

  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  const std::filesystem::path& root() const { return root_; }

  // The environment for programs of this session: the test's own, with DISPLAY, HOME and XDG_*
  // pointing into the session, and no session bus.
  std::vector<std::string> environment() const {
    auto env = base_environment();
    env.push_back("DISPLAY=" + display_);
    return env;
  }

  // Spawns a program in this session; `extra_env` entries replace the session's of the same name.
  std::optional<Process> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) const {
    auto env = environment();
    for (const auto& entry : extra_env) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(entry);
    }
    return Process::spawn(argv, env);
  }

  // Another try when the grab fails (a window that goes away meanwhile can end `import` with an X error).
  bool screenshot(const std::filesystem::path& png) const {
    for (int attempt = 0; attempt < 5; ++attempt)
      if (run_capture({"import", "-window", "root", png.string()}, environment())) return true;
    return false;
  }

  // X window ids whose title matches the regular expression `name` (xdotool search --name). A
  // window that goes away while xdotool walks the tree ends xdotool with an X error and a partial
  // list; the search is then run again.
  std::vector<std::string> find_windows(const std::string& name, bool only_visible = true) const {
    std::vector<std::string> argv = {"xdotool", "search"};
    if (only_visible) argv.push_back("--onlyvisible");
    argv.push_back("--name");
    argv.push_back(name);
    std::vector<std::string> ids;
    for (int attempt = 0; attempt < 20; ++attempt) {
      ids.clear();
      auto p = Process::spawn(argv, environment(), true, -1, -1, true);
      if (!p) return ids;
      bool x_error = false;
      while (auto line = p->read_line(std::chrono::seconds(10))) {
        if (line->starts_with("X Error")) x_error = true;
        else if (!line->empty() && std::isdigit(static_cast<unsigned char>(line->front()))) ids.push_back(*line);
      }
      p->wait(std::chrono::seconds(5));
      if (!x_error) break;
    }
    return ids;
  }

  // `xprop -id <window> <property>` output, or "" when it failed.
  std::string window_property(const std::string& window, const std::string& property) const {
    return run_capture({"xprop", "-id", window, property}, environment()).value_or("");
  }

 private:
  std::vector<std::string> base_environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      for (const char* drop : {"DISPLAY=", "HOME=", "XDG_", "DBUS_SESSION_BUS_ADDRESS=", "WAYLAND_DISPLAY="})
        if (v.starts_with(drop)) goto skip;
      env.emplace_back(v);
    skip:;
    }
    env.push_back("HOME=" + (root_ / "home").string());
    env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "runtime").string());
    env.push_back("GDK_BACKEND=x11");
    // No accessibility bus, and no session bus that GLib would start on its own for one (such
    // buses outlive the X server): the address names a transport that never connects.
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GTK_A11Y=none");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    return env;
  }

  std::filesystem::path root_;
  std::string display_;
  std::string error_;
  Process xvfb_, wm_, compositor_;
};

}  // namespace lumo::test
