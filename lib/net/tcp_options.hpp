#pragma once

#include <asio.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vrqnd {

// A peer that vanishes without a FIN or RST (power loss, pulled cable, expired NAT mapping)
// leaves a TCP connection that the system keeps for about 15 minutes. These limits make it
// fail instead: data unacknowledged this long fails the connection, and an idle connection
// probes its peer.
inline constexpr std::chrono::seconds kUnacknowledgedLimit{30};
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 3;

// Which limits the system took; an option it refuses keeps the system's default.
struct SilentPeerLimits {
  bool unacknowledgedLimit = false;  // TCP_USER_TIMEOUT (Linux), TCP_MAXRT (Windows)
  bool keepAlive = false;            // SO_KEEPALIVE
  bool keepAliveIdle = false;        // TCP_KEEPIDLE, or SIO_KEEPALIVE_VALS (Windows)
  bool keepAliveInterval = false;    // TCP_KEEPINTVL, or SIO_KEEPALIVE_VALS (Windows)
  bool keepAliveProbes = false;      // TCP_KEEPCNT
  // The system's names of the options tried, in order.
  std::vector<std::string_view> took, refused;
};

// Sets the limits above on a connected socket, each option on its own, as far as the system
// allows; the connection works either way.
SilentPeerLimits limitSilentPeer(asio::ip::tcp::socket& socket);

// For a person: "took: SO_KEEPALIVE TCP_KEEPIDLE; refused: TCP_MAXRT".
std::string describe(const SilentPeerLimits& limits);

}  // namespace vrqnd
