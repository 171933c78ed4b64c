// Linux: the installer is started with posix_spawn (no shell) and reaped by a detached thread.
#ifdef __linux__
#include "common/file_io.hpp"
#include "shell/update/update.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace lumo::shell {
namespace {

constexpr std::string_view kMsiFailed = "Không chạy được trình cập nhật MSI: ";
constexpr std::string_view kLaunchFailed = "Không chạy được trình cập nhật: ";

std::string extension_of(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

// Starts `args` (args[0] searched on PATH when `search_path`) with the working folder, the
// environment and the standard descriptors only, an empty signal mask and SIGPIPE at its default.
// Returns the start's errno text; a program that cannot be executed fails here, not in the child.
Status spawn_detached(const std::vector<std::string>& args, bool search_path) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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
  const int rc = search_path ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                             : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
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

Status prepare_download_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(files::os_error_text(errno));
  // The temporary folder is usually shared: another user's folder (or a link planted under our
  // name) would let them swap the installer between the digest check and the start.
  if (!S_ISDIR(st.st_mode)) return fail(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return fail(folder.string() + " belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::chmod(folder.c_str(), st.st_mode & 0755) != 0)
    return fail(files::os_error_text(errno));
  return {};
}

Status launch_installer(const std::filesystem::path& installer) {
  if (extension_of(installer) == "msi") {
    if (auto st = spawn_detached({"msiexec", "/i", installer.string(), "/passive"}, true); !st)
      return fail(std::string(kMsiFailed) + st.error());
    return {};
  }
  // A downloaded file carries no execute permission.
  std::error_code ec;
  std::filesystem::permissions(installer, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add, ec);
  if (ec) return fail(std::string(kLaunchFailed) + ec.message());
  if (auto st = spawn_detached({installer.string()}, false); !st) return fail(std::string(kLaunchFailed) + st.error());
  return {};
}

}  // namespace lumo::shell
#endif
