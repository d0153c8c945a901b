// The silent-peer limits read back from a connected loopback socket. Linux must take every
// option; on Windows (and Wine) the test records which ones took and checks those.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <iostream>
#include <optional>
#include <string_view>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "net/tcp_options.hpp"

namespace vrqnd {
namespace {

// An empty result means getsockopt itself failed, which keeps a failed read apart from an option
// whose value is 0.
std::optional<int> readOption(asio::ip::tcp::socket& socket, int level, int name) {
  int value = 0;
#ifdef _WIN32
  int size = sizeof value;
  if (::getsockopt(socket.native_handle(), level, name, reinterpret_cast<char*>(&value), &size) != 0) {
    return std::nullopt;
  }
#else
  socklen_t size = sizeof value;
  if (::getsockopt(socket.native_handle(), level, name, &value, &size) != 0) return std::nullopt;
#endif
  return value;
}

// The name has to match the text that limitSilentPeer puts in its took list, because the test
// looks entries up by it; the value is in the option's own unit.
struct Expected {
  std::string_view name;
  int level, option, value;
};

#ifdef _WIN32
// The Windows SDK's option numbers (ws2ipdef.h).
const Expected kExpected[] = {
    {"TCP_MAXRT", IPPROTO_TCP, 5, 30},  // seconds
    {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
    {"TCP_KEEPIDLE", IPPROTO_TCP, 3, 30},
    {"TCP_KEEPINTVL", IPPROTO_TCP, 17, 10},
    {"TCP_KEEPCNT", IPPROTO_TCP, 16, 3},
};
#else
// The units differ: 30000 milliseconds and a keep-alive idle time of 30 seconds are the same span.
// Probes start after 30 idle seconds and follow 10 seconds apart, up to 3 of them.
const Expected kExpected[] = {
    {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, 30000},  // milliseconds
    {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
    {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 30},
    {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 10},
    {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 3},
};
#endif

TEST(SilentPeerLimits, ReadBackFromAConnectedSocket) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  // Connecting before accepting works on one thread, because the listening socket's backlog lets
  // the kernel complete the connection by itself.
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();

  const SilentPeerLimits limits = limitSilentPeer(client);
  std::cout << "silent-peer limits: " << describe(limits) << "\n";
  ::testing::Test::RecordProperty("silent_peer_limits", describe(limits));

#ifdef _WIN32
  // Every Windows, and Wine, has keep-alives; the rest depends on the version.
  EXPECT_TRUE(limits.keepAlive) << describe(limits);
#else
  EXPECT_TRUE(limits.unacknowledgedLimit && limits.keepAlive && limits.keepAliveIdle &&
              limits.keepAliveInterval && limits.keepAliveProbes)
      << describe(limits);
  EXPECT_THAT(limits.refused, ::testing::IsEmpty());
#endif
  for (const auto& e : kExpected) {
    const bool took = std::ranges::find(limits.took, e.name) != limits.took.end();
    // On Linux this skips nothing unless the expectations above have already failed, since there
    // every option has to take.
    if (!took) continue;
    const auto value = readOption(client, e.level, e.option);
#ifdef _WIN32
    if (!value) {
      std::cout << e.name << " took but cannot be read back\n";
      continue;
    }
#endif
    // An empty optional is unequal to any number, so on Linux an option that took but cannot be
    // read fails here.
    EXPECT_EQ(value, e.value) << e.name;
  }
}

TEST(SilentPeerLimits, AClosedSocketTakesNothing) {
  asio::io_context io;
  // Constructed without being opened, so there is no descriptor an option could be set on.
  asio::ip::tcp::socket closed(io);
  const SilentPeerLimits limits = limitSilentPeer(closed);
  EXPECT_FALSE(limits.unacknowledgedLimit || limits.keepAlive || limits.keepAliveIdle ||
               limits.keepAliveInterval || limits.keepAliveProbes);
  EXPECT_THAT(limits.took, ::testing::IsEmpty());
}

}  // namespace
}  // namespace vrqnd
