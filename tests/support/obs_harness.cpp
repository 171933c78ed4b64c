/*
 * Runs a real OBS Studio for tests on Linux. The constructor makes a throwaway folder and picks a
 * loopback port. start() checks prerequisites, starts an Xvfb display once and reads its number,
 * writes OBS's global, profile and scene-collection settings around that port, then forks OBS with
 * an environment confined to the folder. It polls until OBS either exits or greets a WebSocket
 * client with a Hello. stop() sends SIGTERM and then SIGKILL after a grace period; the destructor
 * stops OBS, then Xvfb, then deletes the folder.
 */
#include "support/obs_harness.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace lumo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Tries each colon-separated PATH entry, skipping empty ones, and falls back to "/usr/bin:/bin"
// when PATH is unset.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Binding port 0 lets the kernel choose a port; the acceptor closes on return, leaving that port
// unbound for OBS to take.
std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Starts `argv` with `env` as its whole environment, output appended to `log`, keeping `keep_fd`
// open in the child (or -1).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log,
            int keep_fd = -1) {
  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Captured before fork so the child can tell whether its parent died before the death signal was
  // armed.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Dies with the test process, even when that one crashes or forgets to stop it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent exited between fork and prctl, no SIGKILL will ever come, and getppid then no
  // longer matches, so the child quits at once.
  if (::getppid() != parent) ::_exit(127);
  int null_in = ::open("/dev/null", O_RDONLY);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::dup2(null_in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  // Closes every inherited descriptor from 3 to 1023 except keep_fd, so Xvfb keeps its -displayfd
  // pipe end.
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keep_fd) ::close(fd);
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

// Polls waitpid every 20 ms during the grace period, escalates to SIGKILL with a blocking wait,
// and sets pid to -1 so later calls return at once.
void stop_process(pid_t& pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// False when the stream could not be opened or written; parent folders are created first.
bool write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  return bool(out);
}

// One attempt: WebSocket opening handshake, then the first message must be a Hello.
bool hello_arrives(std::uint16_t port) {
  namespace beast = boost::beast;
  // Any connect, handshake, time-out or read error yields false, and wait_for_hello simply tries
  // again.
  try {
    boost::asio::io_context io;
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // A 5 s receive time-out keeps ws.read from blocking the start-up loop when OBS accepts but
    // stays silent.
    timeval tv{5, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
    beast::flat_buffer buffer;
    ws.read(buffer);
    // With exceptions off, bad JSON gives a discarded value, which is not an object; a Hello needs
    // "op" equal to 0.
    auto hello = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    return hello.is_object() && hello.value("op", -1) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ObsHarness::ObsHarness(ObsInstanceOptions options) : options_(std::move(options)) {
  // If mkdtemp fails, root_ stays empty and start() refuses to run.
  char tmpl[] = "/tmp/lumo-obs-XXXXXX";
  if (::mkdtemp(tmpl)) root_ = tmpl;
  // Chosen once, so restart() and write_settings() keep using the same port.
  port_ = free_loopback_port();
}

ObsHarness::~ObsHarness() {
  // OBS goes first, then its display, then the folder holding its logs and settings.
  stop();
  stop_process(xvfb_pid_, 2s);
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::optional<std::string> ObsHarness::missing_prerequisite() {
  for (const char* program : {"obs", "Xvfb"})
    if (!on_path(program)) return std::string(program) + " is not installed (obs-studio, obs-plugins, xvfb)";
  if (!fs::exists("/usr/lib/x86_64-linux-gnu/obs-plugins/obs-websocket.so") &&
      !fs::exists("/usr/lib/obs-plugins/obs-websocket.so"))
    return std::string("the obs-websocket plugin is not installed (obs-plugins)");
  return std::nullopt;
}

Status ObsHarness::start_display() {
  // At most one display per harness; a restart reuses it.
  if (xvfb_pid_ > 0) return {};
  int fds[2];
  if (::pipe(fds) != 0) return fail("pipe failed");
  // Xvfb writes its display number and a newline to fds[1], which spawn leaves open in the child.
  xvfb_pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                    {"PATH=/usr/bin:/bin"}, root_ + "/xvfb.log", fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Reads in 200 ms polls until a newline arrives or 30 s pass; for example "99\n" yields display_
  // ":99".
  while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 200) > 0) {
      char buf[32];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    stop_process(xvfb_pid_, 1s);
    return fail("Xvfb did not report a display");
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  return {};
}

Status ObsHarness::write_settings() {
  fs::path config = fs::path(root_) / "config" / "obs-studio";
  std::string global =
      "[General]\nFirstRun=true\nEnableAutoUpdates=false\n\n"
      "[BasicWindow]\nPreviewEnabled=false\n\n"
      "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" +
      std::to_string(port_) + "\nAuthRequired=" + (options_.auth_required ? "true" : "false") +
      "\nServerPassword=" + options_.password + "\nAlertsEnabled=false\n";
  std::string profile =
      "[General]\nName=P\n\n[Video]\nBaseCX=640\nBaseCY=360\nOutputCX=640\nOutputCY=360\nFPSType=1\nFPSInt=10\n";
  nlohmann::ordered_json collection;
  collection["name"] = "C";
  // With no scenes, the current scene is named "Scene" although no source is written for it.
  std::string first = options_.scenes.empty() ? "Scene" : options_.scenes.front();
  collection["current_scene"] = first;
  collection["current_program_scene"] = first;
  collection["scene_order"] = nlohmann::ordered_json::array();
  collection["sources"] = nlohmann::ordered_json::array();
  int n = 0;
  for (const auto& name : options_.scenes) {
    collection["scene_order"].push_back({{"name", name}});
    char uuid[40];
    // n counts scenes from 1, giving each scene a distinct uuid.
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", ++n);
    collection["sources"].push_back({{"id", "scene"},
                                     {"versioned_id", "scene"},
                                     {"name", name},
                                     {"uuid", uuid},
                                     {"settings", {{"items", nlohmann::ordered_json::array()}, {"id_counter", 0}}}});
  }
  // These paths sit under XDG_CONFIG_HOME, where OBS finds profile P and collection C named on its
  // command line.
  if (!write_file(config / "global.ini", global) || !write_file(config / "basic/profiles/P/basic.ini", profile) ||
      !write_file(config / "basic/scenes/C.json", collection.dump()))
    return fail("cannot write the OBS settings under " + root_);
  return {};
}

Status ObsHarness::start(std::chrono::seconds timeout) {
  if (root_.empty()) return fail("no temporary folder");
  // Prerequisites are checked on every call, even when OBS already runs.
  if (auto missing = missing_prerequisite()) return fail(*missing);
  if (obs_pid_ > 0) return {};
  if (auto d = start_display(); !d) return d;
  if (auto w = write_settings(); !w) return w;
  fs::create_directories(root_ + "/runtime");
  // Restricted to the owner, mode 0700.
  fs::permissions(root_ + "/runtime", fs::perms::owner_all);
  // Every proxy points at a closed loopback port so that OBS's start-up fetches stay on the machine.
  const std::string proxy = "http://127.0.0.1:9";
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin", "HOME=" + root_ + "/home", "XDG_CONFIG_HOME=" + root_ + "/config",
      "XDG_CACHE_HOME=" + root_ + "/cache", "XDG_DATA_HOME=" + root_ + "/data",
      "XDG_RUNTIME_DIR=" + root_ + "/runtime", "DISPLAY=" + display_, "LIBGL_ALWAYS_SOFTWARE=1",
      "QT_QPA_PLATFORM=xcb", "LANG=C.UTF-8", "http_proxy=" + proxy, "https_proxy=" + proxy,
      "HTTP_PROXY=" + proxy, "HTTPS_PROXY=" + proxy, "ALL_PROXY=" + proxy, "all_proxy=" + proxy,
      "no_proxy=", "NO_PROXY="};
  fs::create_directories(root_ + "/home");
  obs_pid_ = spawn({"obs", "--multi", "--disable-missing-files-check", "--profile", "P", "--collection", "C"}, env,
                   root_ + "/obs.log");
  // fork returns -1 only on failure; the child never returns from spawn.
  if (obs_pid_ <= 0) return fail("fork failed");
  return wait_for_hello(timeout);
}

Status ObsHarness::wait_for_hello(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // An early exit is reaped here, and obs_pid_ reset so running() reports false.
    if (::waitpid(obs_pid_, &status, WNOHANG) == obs_pid_) {
      obs_pid_ = -1;
      return fail("OBS exited during start-up:\n" + log_tail());
    }
    // Each attempt may block up to 5 s, so the timeout is checked between attempts rather than
    // exactly.
    if (hello_arrives(port_)) return {};
    std::this_thread::sleep_for(200ms);
  }
  // OBS is killed so a failed start leaves no process behind.
  stop();
  return fail("OBS sent no Hello within the start-up time:\n" + log_tail());
}

void ObsHarness::stop() { stop_process(obs_pid_, 10s); }

Status ObsHarness::restart(std::chrono::seconds timeout) {
  stop();
  return start(timeout);
}

// Reads the whole log and keeps its last max_bytes bytes: a 10000-byte log with the default 4000
// returns bytes 6000 to 9999; a missing log yields an empty string.
std::string ObsHarness::log_tail(std::size_t max_bytes) const {
  std::ifstream in(root_ + "/obs.log", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > max_bytes ? text.substr(text.size() - max_bytes) : text;
}

}  // namespace lumo::testing
