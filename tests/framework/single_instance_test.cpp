// Single instance on Linux: where the claim lives, the claim itself (first start, later starts whatever
// their runtime folder, a name held by another user or by one that never answers, a socket file left
// behind, racing starts) and the hand-over's framing.
#ifndef _WIN32
#include "framework/single_instance.hpp"

#include "support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumo::framework {
namespace {

namespace fs = std::filesystem;
using lumo::test::ScratchFolder;
using Role = InstanceClaim::Role;

constexpr uid_t kNobody = 65534;

std::string unique_identifier() {
  std::random_device rd;
  return "com.example.test-" + std::to_string(getpid()) + "-" + std::to_string(rd());
}

std::string abstract_name(const std::string& identifier, std::uint32_t uid) {
  return std::string(1, '\0') + identifier + "-" + std::to_string(uid) + "-sim";
}

socklen_t address_of(const std::string& socket, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
}

// A socket bound to `socket` that never listens; for a path, closing it leaves the file behind,
// as a primary killed with SIGKILL does.
int bind_silent(const std::string& socket) {
  sockaddr_un addr;
  socklen_t len = address_of(socket, addr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string accept_message(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return "<nothing to accept>";
  int c = accept(listen_fd, nullptr, nullptr);
  if (c < 0) return "<accept failed>";
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  close(c);
  return got;
}

void release(const InstanceClaim& claim) {
  if (claim.listen_fd >= 0) close(claim.listen_fd);
  if (claim.lock_fd >= 0) close(claim.lock_fd);
}

TEST(SingleInstance, Framing) {
  EXPECT_EQ(encode_handover("/home/u", {"/usr/bin/lumo", "--x", "a b"}),
            std::string("/home/u|/usr/bin/lumo|--x|a b\0", 30));
  auto h = decode_handover(std::string("/home/u|/usr/bin/lumo|--x|a b\0", 30));
  EXPECT_EQ(h.cwd, "/home/u");
  EXPECT_EQ(h.args, (std::vector<std::string>{"/usr/bin/lumo", "--x", "a b"}));
  auto empty = decode_handover(encode_handover("/", {}));
  EXPECT_EQ(empty.cwd, "/");
  EXPECT_EQ(empty.args, (std::vector<std::string>{""}));
}

// Every start meets at the abstract name with the user id. The runtime folder is kept beside it only
// when it is an absolute path to a folder of the user's own with mode 0700, reached without a link,
// whose socket path fits an address.
TEST(SingleInstanceAddress, AbstractNameWithTheUserIdAndTheRuntimeFolderWhenUsable) {
  const ScratchFolder scratch("lumo-si-address");
  ASSERT_FALSE(scratch.path.empty());
  const fs::path root = scratch.path;
  const std::uint32_t me = getuid();
  const std::string id = "com.brisol.lumolumo";
  auto folder = [&](const std::string& name, fs::perms mode) {
    fs::create_directory(root / name);
    fs::permissions(root / name, mode);
    return (root / name).string();
  };
  const std::string usable = folder("usable", fs::perms::owner_all);
  const std::string group_readable =
      folder("group-readable", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::string open_to_all = folder("open", fs::perms::all);
  const std::string no_search = folder("no-search", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory_symlink(usable, root / "link");
  std::ofstream(root / "file").put('x');
  fs::permissions(root / "file", fs::perms::owner_all);
  const std::string long_one = folder(std::string(100, 'd'), fs::perms::owner_all);

  const InstanceAddress runtime{abstract_name(id, me), usable + "/" + id + "-sim", usable + "/" + id + "-sim.lock"};
  const InstanceAddress abstract{abstract_name(id, me), "", ""};
  struct Case {
    const char* what;
    std::optional<std::string> runtime_dir;
    std::uint32_t uid;
    InstanceAddress expected;
  } cases[] = {
      {"usable", usable, me, runtime},
      {"unset", std::nullopt, me, abstract},
      {"empty", "", me, abstract},
      {"relative", fs::relative(usable, "/").string(), me, abstract},
      {"missing", (root / "missing").string(), me, abstract},
      {"another user's", usable, me + 1, {abstract_name(id, me + 1), "", ""}},
      {"group readable", group_readable, me, abstract},
      {"open to all", open_to_all, me, abstract},
      {"mode 0600", no_search, me, abstract},
      {"a link to a usable folder", (root / "link").string(), me, abstract},
      {"a file", (root / "file").string(), me, abstract},
      {"socket path too long", long_one, me, abstract},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(single_instance_address(id, c.runtime_dir ? c.runtime_dir->c_str() : nullptr, c.uid), c.expected);
  }
  EXPECT_EQ(single_instance_address(id, nullptr, 1000).name, std::string("\0com.brisol.lumolumo-1000-sim", 29));
}

// An address without and with a usable runtime folder, for one identifier.
struct Addresses {
  ScratchFolder runtime{"lumo-si-runtime"};
  std::string id = unique_identifier();
  InstanceAddress bare() const { return single_instance_address(id, nullptr, getuid()); }
  InstanceAddress with_folder() const { return single_instance_address(id, runtime.path.c_str(), getuid()); }
  std::vector<std::pair<const char*, InstanceAddress>> all() const {
    return {{"no runtime folder", bare()}, {"runtime folder", with_folder()}};
  }
};

TEST(SingleInstance, FirstClaimsSecondHandsOverAndTheNameFreesOnceTheFirstIsGone) {
  Addresses addresses;
  ASSERT_FALSE(addresses.runtime.path.empty());
  for (const auto& [what, address] : addresses.all()) {
    SCOPED_TRACE(what);
    auto first = claim_instance(address, "unused");
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->role, Role::Primary);
    EXPECT_FALSE(first->in_runtime_folder);

    std::string message = encode_handover("/tmp", {"prog", "arg"});
    auto second = claim_instance(address, message);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->role, Role::HandedOver);
    EXPECT_EQ(accept_message(first->listen_fd), message);
    release(*first);

    // Once the first is gone the next start is the first again.
    auto again = claim_instance(address, "x");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->role, Role::Primary);
    auto after = claim_instance(address, "y");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->role, Role::HandedOver);
    EXPECT_EQ(accept_message(again->listen_fd), "y");
    release(*again);
  }
}

// However the runtime folder changes between starts (unset, named but missing and then made, of
// the user's own, readable by all, not writable), every later start hands over to the first one.
TEST(SingleInstance, LaterStartsMeetTheFirstWhateverTheirRuntimeFolder) {
  const ScratchFolder scratch("lumo-si-folders");
  ASSERT_FALSE(scratch.path.empty());
  const fs::path root = scratch.path;
  const fs::path later = root / "later";
  fs::create_directory(root / "usable");
  fs::permissions(root / "usable", fs::perms::owner_all);
  fs::create_directory(root / "open");
  fs::permissions(root / "open", fs::perms::all);
  fs::create_directory(root / "read-only");
  fs::permissions(root / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
  const std::string id = unique_identifier();
  const std::vector<std::pair<const char*, std::optional<std::string>>> folders = {
      {"unset", std::nullopt},
      {"missing, made later", later.string()},
      {"usable", (root / "usable").string()},
      {"open to all", (root / "open").string()},
      {"read-only", (root / "read-only").string()},
  };
  auto address = [&](const std::optional<std::string>& folder) {
    return single_instance_address(id, folder ? folder->c_str() : nullptr, getuid());
  };
  for (const auto& [first_what, first_folder] : folders) {
    SCOPED_TRACE(std::string("first: ") + first_what);
    fs::remove_all(later);
    auto first = claim_instance(address(first_folder), "unused");
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->role, Role::Primary);
    // The folder that was missing appears, as the first start's libraries make it.
    fs::create_directory(later);
    fs::permissions(later, fs::perms::owner_all);
    for (const auto& [what, folder] : folders) {
      SCOPED_TRACE(std::string("later: ") + what);
      const std::string message = encode_handover("/", {what});
      auto claim = claim_instance(address(folder), message);
      ASSERT_TRUE(claim) << claim.error();
      EXPECT_EQ(claim->role, Role::HandedOver);
      EXPECT_EQ(accept_message(first->listen_fd), message);
    }
    release(*first);
  }
}

// Someone of this user binds the name but never answers: without a runtime folder a later start
// runs on its own; with one, the starts meet there instead. A lock in the runtime folder held by a
// process that never answers does not matter while the name is free.
TEST(SingleInstance, NameHeldButSilentMovesTheClaimToTheRuntimeFolder) {
  Addresses addresses;
  ASSERT_FALSE(addresses.runtime.path.empty());
  {
    SCOPED_TRACE("no runtime folder");
    int silent = bind_silent(addresses.bare().name);
    ASSERT_GE(silent, 0) << std::strerror(errno);
    auto claim = claim_instance(addresses.bare(), "x");
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_EQ(claim->role, Role::Ordinary);
    EXPECT_FALSE(claim->held_by_other_user);
    close(silent);
  }
  {
    SCOPED_TRACE("runtime folder");
    const InstanceAddress address = addresses.with_folder();
    int silent = bind_silent(address.name);
    ASSERT_GE(silent, 0) << std::strerror(errno);
    auto first = claim_instance(address, "x");
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->role, Role::Primary);
    EXPECT_TRUE(first->in_runtime_folder);
    auto second = claim_instance(address, "y");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->role, Role::HandedOver);
    EXPECT_EQ(accept_message(first->listen_fd), "y");
    close(silent);
    // The name is free again, and the instance in the folder is still the one.
    auto third = claim_instance(address, "z");
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->role, Role::HandedOver);
    EXPECT_TRUE(third->in_runtime_folder);
    EXPECT_EQ(accept_message(first->listen_fd), "z");
    release(*first);
  }
  {
    SCOPED_TRACE("silent lock in the runtime folder");
    const InstanceAddress address = addresses.with_folder();
    fs::remove(address.socket);
    int stale = bind_silent(address.socket);
    ASSERT_GE(stale, 0);
    close(stale);  // leaves the socket file
    int lock = open(address.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    auto claim = claim_instance(address, "x");
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_EQ(claim->role, Role::Primary);
    EXPECT_FALSE(claim->in_runtime_folder);
    release(*claim);
    close(lock);
  }
}

// Sixty starts at once, half of them with a runtime folder that holds a socket file left behind by
// a killed primary: exactly one becomes the primary and every other one hands over to it.
TEST(SingleInstance, RacingStartsGiveExactlyOnePrimary) {
  Addresses addresses;
  ASSERT_FALSE(addresses.runtime.path.empty());
  const InstanceAddress with_folder = addresses.with_folder(), bare = addresses.bare();
  int stale = bind_silent(with_folder.socket);
  ASSERT_GE(stale, 0);
  close(stale);

  constexpr int kStarts = 60;
  std::latch go(kStarts);
  std::atomic<int> done{0}, listen_fd{-1}, lock_fd{-1};
  std::vector<Result<InstanceClaim>> claims(kStarts, Result<InstanceClaim>(fail("not run")));
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i)
    starts.emplace_back([&, i] {
      go.arrive_and_wait();
      claims[i] = claim_instance(i % 2 ? with_folder : bare, encode_handover("/", {std::to_string(i)}));
      if (claims[i] && claims[i]->role == Role::Primary) listen_fd = claims[i]->listen_fd, lock_fd = claims[i]->lock_fd;
      ++done;
    });

  // The primary takes every hand-over until all starts have ended and nothing is left waiting.
  std::multiset<std::string> received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const bool all_done = done == kStarts;
    if (listen_fd < 0) {
      if (all_done) break;
      std::this_thread::yield();
      continue;
    }
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, all_done ? 0 : 50) == 1) {
      received.insert(accept_message(listen_fd));
    } else if (all_done) {
      break;
    }
  }
  for (auto& t : starts) t.join();

  int primaries = 0, handed_over = 0;
  for (auto& c : claims) {
    ASSERT_TRUE(c) << c.error();
    primaries += c->role == Role::Primary;
    handed_over += c->role == Role::HandedOver;
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(handed_over, kStarts - 1);
  EXPECT_EQ(received.size(), static_cast<std::size_t>(handed_over));
  for (int i = 0; i < kStarts; ++i) {
    if (claims[i]->role == Role::HandedOver) {
      EXPECT_EQ(received.count(encode_handover("/", {std::to_string(i)})), 1u) << i;
    }
  }
  if (listen_fd >= 0) close(listen_fd);
  if (lock_fd >= 0) close(lock_fd);
}

// Another user took this user's abstract name first. Nothing is ever handed to them. Without a
// runtime folder a start runs on its own and knows why; with one, the starts meet there, and the
// instance there stays the one after the other user has let the name go. (Needs root, to run the
// other user's side.)
TEST(SingleInstance, NameHeldByAnotherUserGetsNothingAndTheClaimMovesToTheRuntimeFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Addresses addresses;
  ASSERT_FALSE(addresses.runtime.path.empty());
  const std::string name = addresses.bare().name;  // this user's, so known before the fork
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t squatter = fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // after the change of user, which clears it
    sockaddr_un addr;
    socklen_t len = address_of(name, addr);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) _exit(2);
    if (write(ready[1], "r", 1) != 1) _exit(3);
    // Hands every byte of the connections it takes back to the test through the pipe.
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      char buf[64];
      ssize_t n;
      while (c >= 0 && (n = recv(c, buf, sizeof buf, 0)) > 0)
        if (write(ready[1], buf, static_cast<std::size_t>(n)) < 0) _exit(4);
      if (c >= 0) close(c);
    }
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reaper{squatter};
  close(ready[1]);
  char r = 0;
  ASSERT_EQ(read(ready[0], &r, 1), 1) << "the other user could not take the name";

  auto alone = claim_instance(addresses.bare(), "secret folder|arg");
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(alone->role, Role::Ordinary);
  EXPECT_TRUE(alone->held_by_other_user);

  auto first = claim_instance(addresses.with_folder(), "unused");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->role, Role::Primary);
  EXPECT_TRUE(first->in_runtime_folder);
  auto second = claim_instance(addresses.with_folder(), "second|arg");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, Role::HandedOver);
  EXPECT_EQ(accept_message(first->listen_fd), "second|arg");

  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  reaper.pid = -1;
  std::string leaked;
  char buf[64];
  ssize_t n;
  while ((n = read(ready[0], buf, sizeof buf)) > 0) leaked.append(buf, static_cast<std::size_t>(n));
  close(ready[0]);
  EXPECT_EQ(leaked, "") << "the hand-over reached another user";

  // The name is free again: a start of either kind still meets the instance in the folder.
  for (const auto& [what, address] : addresses.all()) {
    SCOPED_TRACE(what);
    const std::string message = std::string("after|") + what;
    auto later = claim_instance(address, message);
    ASSERT_TRUE(later) << later.error();
    if (address.socket.empty()) {
      // Not knowing the folder, it cannot find that instance: it becomes the first at the name.
      EXPECT_EQ(later->role, Role::Primary);
      release(*later);
      continue;
    }
    EXPECT_EQ(later->role, Role::HandedOver);
    EXPECT_TRUE(later->in_runtime_folder);
    EXPECT_EQ(accept_message(first->listen_fd), message);
  }
  release(*first);
}

}  // namespace
}  // namespace lumo::framework
#endif
