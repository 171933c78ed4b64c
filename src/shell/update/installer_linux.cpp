// Linux: the installer is saved through descriptors relative to the checked download folder,
// started with posix_spawn (no shell) from its held descriptor, and reaped by a detached thread.
#ifdef __linux__
#include "common/file_io.hpp"
#include "shell/update/update.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

extern char** environ;

namespace lumo::shell {
namespace {

constexpr std::string_view kMsiFailed = "Không chạy được trình cập nhật MSI: ";
constexpr std::string_view kLaunchFailed = "Không chạy được trình cập nhật: ";

// The descriptor number the installer's child gets its own file under.
constexpr int kChildInstallerFd = 3;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string errno_text() { return files::os_error_text(errno); }

std::string extension_of(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

// Opens `folder` without following a link and makes sure it is the user's own and private: the
// temporary folder is usually shared, and anyone who could write into ours (or who owns it) could
// put their own program where the installer goes.
Result<int> open_private_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(folder.string() + " is not a folder");
    return fail(errno_text());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text());
  if (st.st_uid != ::geteuid()) return fail(folder.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return fail(errno_text());
  return fd.release();
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Starts `args` with the working folder, the environment and the standard descriptors only (plus
// `child_fd` as descriptor 3 when given), an empty signal mask and SIGPIPE at its default. The
// program is `program`, or args[0] searched on PATH when `program` is empty. Returns the start's
// errno text; a program that cannot be executed fails here, not in the child.
Status spawn_detached(const std::vector<std::string>& args, const std::string& program, int child_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (child_fd >= 0) posix_spawn_file_actions_adddup2(&actions, child_fd, kChildInstallerFd);  // clears close-on-exec
  posix_spawn_file_actions_addclosefrom_np(&actions, child_fd >= 0 ? kChildInstallerFd + 1 : 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = program.empty() ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                                 : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(files::os_error_text(rc));

  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a waiter the child stays a zombie until this process ends, which is soon.
  }
  return {};
}

}  // namespace

// As the C++ library looks it up, without its demand that the folder exist already.
Result<std::filesystem::path> update_download_folder() {
  std::filesystem::path temp = "/tmp";
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = ::secure_getenv(name);
    if (value != nullptr && *value != '\0') {
      temp = value;
      break;
    }
  }
  return temp / "lumo_custom_updater";
}

Status prepare_download_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  auto fd = open_private_folder(folder);
  if (!fd) return fail(std::move(fd.error()));
  ::close(*fd);
  return {};
}

SavedInstaller::~SavedInstaller() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<SavedInstaller> save_installer(const std::filesystem::path& path, std::string_view bytes) {
  auto folder_fd = open_private_folder(path.parent_path());
  if (!folder_fd) return fail(std::move(folder_fd.error()));
  const Fd folder(*folder_fd);
  const std::string name = path.filename().string();

  if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno_text());
  Fd out(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (out.get() < 0) return fail(errno_text());
  if (::fchmod(out.get(), 0700) != 0) return fail(errno_text());  // readable and executable whatever the umask
  // Opened before anything is written, so that a file put at the name later is not the one read.
  Fd in(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return fail(errno_text());
  if (auto st = write_all(out.get(), bytes); !st) return fail(std::move(st.error()));
  // The written descriptor must be gone before the start (a file open for writing cannot run).
  if (::close(out.release()) != 0) return fail(errno_text());
  return SavedInstaller(path, in.release());
}

Result<std::string> read_saved_installer(const SavedInstaller& installer) {
  const int fd = static_cast<int>(installer.handle());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text());
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
}

Status launch_installer(const SavedInstaller& installer) {
  const std::string path = installer.path().string();
  if (extension_of(installer.path()) == "msi") {
    if (auto st = spawn_detached({"msiexec", "/i", path, "/passive"}, "", -1); !st)
      return fail(std::string(kMsiFailed) + st.error());
    return {};
  }
  // The child runs the file behind the descriptor, not whatever the name leads to by then; a
  // script's interpreter reads it through the same descriptor.
  const std::string program = "/proc/self/fd/" + std::to_string(kChildInstallerFd);
  if (auto st = spawn_detached({path}, program, static_cast<int>(installer.handle())); !st)
    return fail(std::string(kLaunchFailed) + st.error());
  return {};
}

}  // namespace lumo::shell
#endif
