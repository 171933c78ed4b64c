// Single instance on Linux: a Unix socket of the user's own, watched by the GLib main loop.
//
// Every start of one user meets at the abstract socket name with the user id in it, so the claim
// does not depend on the environment (a runtime folder that appears, disappears or is read-only
// between starts). The first bind wins and the kernel frees the name when its holder dies, however
// it dies. A peer's credentials tell whether a holder is of this user: the hand-over goes to nobody
// else. Another user can take the name first; this user's starts then meet in the runtime folder,
// where nobody else can create or replace anything, and an instance there stays the one while it
// runs, also after the name has come free again. Without a usable runtime folder they run on their
// own and say so on the standard error stream.
#include "framework/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace lumo::framework {
namespace {

constexpr std::size_t max_handover_bytes = 1 << 20;

socklen_t make_address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::size_t n = std::min(name.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

InstanceAddress single_instance_address(std::string_view identifier, const char* runtime_dir, std::uint32_t uid) {
  InstanceAddress address{std::string(1, '\0') + std::string(identifier) + "-" + std::to_string(uid) + "-sim", "", ""};
  const std::string name = std::string(identifier) + "-sim";
  if (runtime_dir && runtime_dir[0] == '/') {
    const std::string socket = std::string(runtime_dir) + "/" + name;
    struct stat st{};
    if (socket.size() < sizeof(sockaddr_un::sun_path) && ::lstat(runtime_dir, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == uid && (st.st_mode & 0777) == 0700) {
      address.socket = socket;
      address.lock = socket + ".lock";
    }
  }
  return address;
}

namespace {

constexpr int connect_attempts = 20;
constexpr auto connect_pause = std::chrono::milliseconds(15);

int new_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Binds a new socket to `name`: its descriptor, -1 when the name is taken.
Result<int> bind_to(const std::string& name) {
  sockaddr_un addr;
  socklen_t len = make_address(name, addr);
  int fd = new_socket();
  if (fd < 0) return fail(errno_text("socket"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
  bool taken = errno == EADDRINUSE;
  auto e = errno_text("bind");
  ::close(fd);
  if (taken) return -1;
  return fail(e);
}

Result<int> start_listening(int fd) {
  if (::listen(fd, 16) == 0) return fd;
  auto e = errno_text("listen");
  ::close(fd);
  return fail(e);
}

enum class Reach { Delivered, OtherUser, Refused, Failed };

// Connects to `name` and hands `message` over when its holder is of this user.
Reach hand_to(const std::string& name, std::string_view message) {
  sockaddr_un addr;
  socklen_t len = make_address(name, addr);
  int c = new_socket();
  if (c < 0) return Reach::Failed;
  if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int e = errno;
    ::close(c);
    // Nobody listening (yet): the holder is between bind and listen, or gone.
    return e == ECONNREFUSED || e == ENOENT || e == EAGAIN || e == EINTR ? Reach::Refused : Reach::Failed;
  }
  // Our folder and arguments go to our own user only.
  Reach r = !peer_is_same_user(c) ? Reach::OtherUser : send_all(c, message) ? Reach::Delivered : Reach::Failed;
  ::close(c);
  return r;
}

InstanceClaim handed_over(bool in_runtime_folder) {
  InstanceClaim claim{InstanceClaim::Role::HandedOver};
  claim.in_runtime_folder = in_runtime_folder;
  return claim;
}

// Takes the lock file without waiting: the descriptor, or -1 when another process holds it.
Result<int> take_lock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_text("open lock"));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  bool held = errno == EWOULDBLOCK;
  auto e = errno_text("lock");
  ::close(fd);
  if (held) return -1;
  return fail(e);
}

// The claim in the runtime folder: only the lock's holder binds, after removing whatever socket
// file a dead predecessor left; the others connect to it.
Result<InstanceClaim> claim_in_runtime_folder(const InstanceAddress& address, std::string_view message) {
  auto lock = take_lock(address.lock);
  if (!lock) return fail(lock.error());
  if (*lock >= 0) {
    if (::unlink(address.socket.c_str()) != 0 && errno != ENOENT) {
      auto e = errno_text("unlink");
      ::close(*lock);
      return fail(e);
    }
    auto fd = bind_to(address.socket);
    if (fd && *fd >= 0) fd = start_listening(*fd);
    if (!fd || *fd < 0) {
      ::close(*lock);
      return fail(fd ? std::string("bind: ") + std::strerror(EADDRINUSE) : fd.error());
    }
    InstanceClaim claim{InstanceClaim::Role::Primary, *fd, *lock};
    claim.in_runtime_folder = true;
    return claim;
  }
  // The holder may not be listening yet (between lock and listen): retry for a short while.
  for (int attempt = 0; attempt < connect_attempts; ++attempt) {
    switch (hand_to(address.socket, message)) {
      case Reach::Delivered:
        return handed_over(true);
      case Reach::Refused:
        std::this_thread::sleep_for(connect_pause);
        continue;
      case Reach::OtherUser:  // not in a folder of our own; cannot happen
      case Reach::Failed:
        break;
    }
    break;
  }
  return InstanceClaim{InstanceClaim::Role::Ordinary};
}

}  // namespace

Result<InstanceClaim> claim_instance(const InstanceAddress& address, std::string_view message) {
  bool other_user = false;
  for (int attempt = 0; attempt < connect_attempts; ++attempt) {
    auto fd = bind_to(address.name);
    if (!fd) return fail(fd.error());
    if (*fd >= 0) {
      // Not listening yet: later starts wait until it is clear which instance is the one. An
      // instance that found the name held by another user moved to the runtime folder and stays
      // the one while it runs.
      if (!address.socket.empty() && hand_to(address.socket, message) == Reach::Delivered) {
        ::close(*fd);
        return handed_over(true);
      }
      auto listening = start_listening(*fd);
      if (!listening) return fail(listening.error());
      return InstanceClaim{InstanceClaim::Role::Primary, *listening};
    }
    switch (hand_to(address.name, message)) {
      case Reach::Delivered:
        return handed_over(false);
      case Reach::Refused:  // its holder is not listening yet, or has just let the name go
        std::this_thread::sleep_for(connect_pause);
        continue;
      case Reach::OtherUser:
        other_user = true;
        break;
      case Reach::Failed:
        return InstanceClaim{InstanceClaim::Role::Ordinary};
    }
    break;
  }
  // Held by another user, or by one that never answers: every start of this user meets there too.
  if (address.socket.empty()) {
    InstanceClaim claim{InstanceClaim::Role::Ordinary};
    claim.held_by_other_user = other_user;
    return claim;
  }
  return claim_in_runtime_folder(address, message);
}

struct SingleInstancePlugin::Impl {
  SingleInstanceCallback callback;
  App* app = nullptr;
  int listen_fd = -1;
  int lock_fd = -1;

  struct Connection {
    Impl* owner;
    int fd;
    std::string data;
  };

  static gboolean on_accept(gint fd, GIOCondition, gpointer user) {
    auto* self = static_cast<Impl*>(user);
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return G_SOURCE_CONTINUE;
    if (!peer_is_same_user(c)) {
      ::close(c);
      return G_SOURCE_CONTINUE;
    }
    auto* conn = new Connection{self, c, {}};
    g_unix_fd_add(c, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &Impl::on_readable, conn);
    return G_SOURCE_CONTINUE;
  }

  // Reads without blocking the loop until the sender's NUL or end of stream.
  static gboolean on_readable(gint fd, GIOCondition, gpointer user) {
    auto* conn = static_cast<Connection*>(user);
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        conn->data.append(buf, static_cast<std::size_t>(n));
        if (conn->data.find('\0') != std::string::npos) break;
        if (conn->data.size() > max_handover_bytes) {
          finish(conn, false);
          return G_SOURCE_REMOVE;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      break;  // end of stream or error
    }
    finish(conn, !conn->data.empty());
    return G_SOURCE_REMOVE;
  }

  static void finish(Connection* conn, bool deliver) {
    ::close(conn->fd);
    Impl* self = conn->owner;
    std::string data = std::move(conn->data);
    delete conn;
    if (deliver && self->callback && self->app) {
      auto h = decode_handover(data);
      self->callback(*self->app, std::move(h.args), std::move(h.cwd));
    }
  }
};

SingleInstancePlugin::SingleInstancePlugin(SingleInstanceCallback callback) : impl_(std::make_unique<Impl>()) {
  impl_->callback = std::move(callback);
}

SingleInstancePlugin::~SingleInstancePlugin() {
  if (impl_ && impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_ && impl_->lock_fd >= 0) ::close(impl_->lock_fd);
}

Status SingleInstancePlugin::init(App& app) {
  impl_->app = &app;
  char cwd[4096];
  std::string folder = getcwd(cwd, sizeof cwd) ? cwd : "";
  const auto address = single_instance_address(app.context().identifier, std::getenv("XDG_RUNTIME_DIR"), getuid());
  auto claim = claim_instance(address, encode_handover(folder, own_arguments()));
  if (!claim) {
    // Without the socket the program still works, only without the hand-over.
    std::fprintf(stderr, "single instance: %s\n", claim.error().c_str());
    return {};
  }
  switch (claim->role) {
    case InstanceClaim::Role::HandedOver:
      std::fflush(nullptr);
      std::_Exit(0);
    case InstanceClaim::Role::Ordinary:
      if (claim->held_by_other_user) {
        const auto& name = address.name;
        const std::string shown = name.starts_with('\0') ? "@" + name.substr(1) : name;
        std::fprintf(stderr, "single instance: %s is held by another user; running on its own\n", shown.c_str());
      }
      return {};
    case InstanceClaim::Role::Primary:
      impl_->listen_fd = claim->listen_fd;
      impl_->lock_fd = claim->lock_fd;
      ::fcntl(claim->listen_fd, F_SETFL, ::fcntl(claim->listen_fd, F_GETFL) | O_NONBLOCK);
      // A second start made while this one is still starting waits in the socket's backlog until
      // the setup hook has built the windows that the callback looks for.
      app.after_setup([impl = impl_.get()] { g_unix_fd_add(impl->listen_fd, G_IO_IN, &Impl::on_accept, impl); });
      return {};
  }
  return {};
}

}  // namespace lumo::framework
