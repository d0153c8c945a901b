// The silent-peer limits on both of the running bridge's links, read from its own sockets:
// the test borrows each descriptor (pidfd_getfd) and asks the kernel for the options.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_test.hpp"

namespace vrqnd {
namespace {

using namespace std::chrono_literals;
using peers::CameraOptions;
using peers::CameraStats;
using SilentPeerLimits = testing::BridgeTest;

// A file descriptor of ours, closed on destruction.
class Descriptor {
 public:
  // Takes ownership of fd. A negative value is allowed, so a failed system call's result can be
  // passed straight in and tested through get().
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by then it could belong to another file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Returns the option's value, or the negated errno on failure, so an error can't pass for an
// expected value and shows up in the printed Limits.
int option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -errno;
  return value;
}

// Filled by position both in connectionsOf and in the test, so the order of the members matters.
struct Limits {
  int userTimeoutMs, keepAlive, idle, interval, probes;
  bool operator==(const Limits&) const = default;
};

// GoogleTest prints both sides of a failed comparison through this operator.
std::ostream& operator<<(std::ostream& out, const Limits& l) {
  return out << "{TCP_USER_TIMEOUT " << l.userTimeoutMs << ", SO_KEEPALIVE " << l.keepAlive
             << ", TCP_KEEPIDLE " << l.idle << ", TCP_KEEPINTVL " << l.interval << ", TCP_KEEPCNT "
             << l.probes << "}";
}

// The options of every TCP connection of process `pid`, by the peer's port.
std::map<int, Limits> connectionsOf(pid_t pid, int pidfd) {
  std::map<int, Limits> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int theirs = std::stoi(entry.path().filename().string());
    // The copy refers to the same open socket as the bridge's descriptor, so the options read are
    // the bridge's own. Closing the copy leaves the bridge's connection open.
    Descriptor fd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, theirs, 0)));
    // The bridge may have closed this descriptor since the directory was listed.
    if (fd.get() < 0) continue;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // For a descriptor that is no socket, option() returns a negative error, which drops it here
    // too.
    if (option(fd.get(), SOL_SOCKET, SO_TYPE) != SOCK_STREAM) continue;
    // Fails for a socket without a peer, such as a listening one.
    if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    // Keyed by port in host byte order, to match the fakes' port(). A second connection to the
    // same port would replace the first.
    out[ntohs(peer.sin_port)] = {
        option(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT), option(fd.get(), SOL_SOCKET, SO_KEEPALIVE),
        option(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE), option(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL),
        option(fd.get(), IPPROTO_TCP, TCP_KEEPCNT)};
  }
  return out;
}

TEST_F(SilentPeerLimits, AreOnTheServerAndTheCameraConnections) {
  CameraOptions slow;
  slow.stream.framesPerSecond = 100;
  start({.camera = slow});
  server->sendEvent("image");
  // The camera link has to be up before the descriptors are listed, and a finished handshake
  // proves that it is.
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.handshakes >= 1; })) << bridge->log();

  Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, bridge->pid(), 0)));
  if (pidfd.get() < 0) GTEST_SKIP() << "pidfd_open: " << std::strerror(errno);
  {
    // Tries the copy on standard error first. Without the right to copy, connectionsOf would skip
    // every descriptor and return an empty map, and the test would fail instead of being skipped.
    Descriptor probe(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), 2, 0)));
    if (probe.get() < 0) GTEST_SKIP() << "pidfd_getfd (needs ptrace rights): " << std::strerror(errno);
  }
  const auto connections = connectionsOf(bridge->pid(), pidfd.get());

  // The first value is in milliseconds and the keep-alive times are in seconds, so 30000 and 30
  // are the same length of time.
  const Limits expected{30000, 1, 30, 10, 3};
  // Asserted first because at() throws for a port that is not in the map.
  ASSERT_TRUE(connections.contains(server->port())) << "no connection to the server";
  ASSERT_TRUE(connections.contains(camera->port())) << "no connection to the camera";
  EXPECT_EQ(connections.at(server->port()), expected);
  EXPECT_EQ(connections.at(camera->port()), expected);
}

}  // namespace
}  // namespace vrqnd
