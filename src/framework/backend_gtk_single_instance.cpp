// Single instance on Linux: an abstract Unix socket, watched by the GLib main loop.
#include "framework/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lumo::framework {
namespace {

// Upper bound on a hand-over message, 1 << 20 = 1,048,576 bytes. A connection that sends more
// without a NUL is closed and not delivered.
constexpr std::size_t max_handover_bytes = 1 << 20;

socklen_t make_address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::size_t n = std::min(name.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, name.data(), n);
  // The length covers only the name's bytes, with no terminating NUL added; a name longer than
  // sun_path is cut to fit.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the user id of the process at the other end. Any other user id counts as a
  // different user, and so does a failed query.
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an error return instead of SIGPIPE. A partial send loops
    // on the remaining bytes.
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
  // cmdline holds the arguments, each ending in a NUL. For example "app\0--x\0" splits into "app"
  // and "--x", and the final NUL adds no empty argument.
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

Result<InstanceClaim> claim_instance(const std::string& socket_name, std::string_view message) {
  sockaddr_un addr;
  socklen_t len = make_address(socket_name, addr);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text("socket"));
  // A successful bind makes this process the holder, and the listening descriptor goes to the
  // caller inside the claim.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    if (::listen(fd, 16) != 0) {
      auto e = errno_text("listen");
      ::close(fd);
      return fail(e);
    }
    return InstanceClaim{InstanceClaim::Role::Primary, fd};
  }
  int bind_errno = errno;
  ::close(fd);
  // Only a name already in use leads to the hand-over; any other bind error is returned as a
  // failure.
  if (bind_errno != EADDRINUSE) {
    errno = bind_errno;
    return fail(errno_text("bind"));
  }

  // Taken: hand over to the holder. It may be between bind and listen, so retry a refused connect
  // for a short while before running on our own.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return fail(errno_text("socket"));
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      // Abstract names are open to every user: hand our folder and arguments only to our own.
      bool ok = peer_is_same_user(c) && send_all(c, message);
      ::close(c);
      // HandedOver only when the peer is our own user and the whole message went out; otherwise
      // this process runs on its own.
      return InstanceClaim{ok ? InstanceClaim::Role::HandedOver : InstanceClaim::Role::Ordinary, -1};
    }
    int e = errno;
    ::close(c);
    // ECONNREFUSED or EAGAIN means the holder exists but is not accepting yet; any other error
    // stops the retries. Twenty tries 15 ms apart wait about 300 ms in all.
    if (e != ECONNREFUSED && e != EAGAIN && e != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  return InstanceClaim{InstanceClaim::Role::Ordinary, -1};
}

struct SingleInstancePlugin::Impl {
  SingleInstanceCallback callback;
  App* app = nullptr;
  int listen_fd = -1;

  struct Connection {
    Impl* owner;
    int fd;
    std::string data;
  };

  static gboolean on_accept(gint fd, GIOCondition, gpointer user) {
    auto* self = static_cast<Impl*>(user);
    // Accepted sockets are non-blocking, so on_readable can drain what has arrived and return on
    // EAGAIN.
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return G_SOURCE_CONTINUE;
    if (!peer_is_same_user(c)) {
      ::close(c);
      return G_SOURCE_CONTINUE;
    }
    // Heap-allocated and owned by its watch until finish() deletes it.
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
        // Checked after each append, so the buffer can grow up to 4095 bytes past the limit before
        // the connection is dropped.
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
    // End of stream with some data is delivered even without a NUL; an empty connection is closed
    // without a callback.
    finish(conn, !conn->data.empty());
    return G_SOURCE_REMOVE;
  }

  static void finish(Connection* conn, bool deliver) {
    ::close(conn->fd);
    Impl* self = conn->owner;
    // The data is moved out before the connection is freed. The callback runs last, after the
    // socket is already closed.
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
}

Status SingleInstancePlugin::init(App& app) {
  impl_->app = &app;
  char cwd[4096];
  // If getcwd fails, the folder is sent empty.
  std::string folder = getcwd(cwd, sizeof cwd) ? cwd : "";
  auto claim = claim_instance(single_instance_socket_name(app.context().identifier), encode_handover(folder, own_arguments()));
  if (!claim) {
    // Without the socket the program still works, only without the hand-over.
    std::fprintf(stderr, "single instance: %s\n", claim.error().c_str());
    return {};
  }
  switch (claim->role) {
    case InstanceClaim::Role::HandedOver:
      // The running instance took the hand-over. Output is flushed first because _Exit skips
      // destructors and atexit handlers.
      std::fflush(nullptr);
      std::_Exit(0);
    case InstanceClaim::Role::Ordinary:
      return {};
    case InstanceClaim::Role::Primary:
      // The plugin keeps the descriptor and closes it in its destructor.
      impl_->listen_fd = claim->listen_fd;
      ::fcntl(claim->listen_fd, F_SETFL, ::fcntl(claim->listen_fd, F_GETFL) | O_NONBLOCK);
      // A second start made while this one is still starting waits in the socket's backlog until
      // the setup hook has built the windows that the callback looks for.
      app.after_setup([impl = impl_.get()] { g_unix_fd_add(impl->listen_fd, G_IO_IN, &Impl::on_accept, impl); });
      return {};
  }
  return {};
}

}  // namespace lumo::framework
