/*
 * Shortens how long a connection to a vanished peer stays open, by setting the limit for
 * unacknowledged data and the keep-alive options one at a time. An attempt files its option's name
 * under took or refused and its success in a flag of the result, so a refusal neither throws nor
 * stops the attempts after it. On Windows a control code then stands in for keep-alive times the
 * options did not set. The result can be turned into one line of text for a log or a person.
 */
#include "net/tcp_options.hpp"

#ifdef _WIN32
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include <cstddef>

namespace vrqnd {

namespace {

#ifdef _WIN32
// The Windows SDK's values (ws2ipdef.h); mingw-w64's headers do not carry them all.
constexpr int kTcpKeepIdle = 3;  // TCP_KEEPALIVE, TCP_KEEPIDLE
constexpr int kTcpMaxRt = 5;     // seconds
constexpr int kTcpKeepCount = 16;
constexpr int kTcpKeepInterval = 17;
#else
constexpr int kTcpKeepIdle = TCP_KEEPIDLE;
constexpr int kTcpKeepCount = TCP_KEEPCNT;
constexpr int kTcpKeepInterval = TCP_KEEPINTVL;
#endif

// Any integer socket option, in the form Asio's set_option takes.
class IntegerOption {
 public:
  IntegerOption(int level, int name, int value) : level_(level), name_(name), value_(value) {}
  template <typename Protocol>
  int level(const Protocol&) const {
    return level_;
  }
  template <typename Protocol>
  int name(const Protocol&) const {
    return name_;
  }
  template <typename Protocol>
  const int* data(const Protocol&) const {
    // Points into this object, so the object must live until set_option returns; the temporary in
    // limitSilentPeer does.
    return &value_;
  }
  template <typename Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof value_;
  }

 private:
  int level_, name_, value_;
};

int seconds(std::chrono::seconds s) { return static_cast<int>(s.count()); }

#ifdef _WIN32
// Idle time and probe interval for every Windows version, in milliseconds; the probe count
// stays the system's (10).
bool setKeepAliveValues(asio::ip::tcp::socket& socket) {
  tcp_keepalive values{};
  values.onoff = 1;
  // 30 s becomes 30000 here and the 10 s interval 10000.
  values.keepalivetime = static_cast<u_long>(std::chrono::milliseconds(kKeepAliveIdle).count());
  values.keepaliveinterval = static_cast<u_long>(std::chrono::milliseconds(kKeepAliveInterval).count());
  DWORD returned = 0;
  return ::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                    nullptr, nullptr) == 0;
}
#endif

}  // namespace

SilentPeerLimits limitSilentPeer(asio::ip::tcp::socket& socket) {
  SilentPeerLimits limits;
  // The names passed in are string literals, so the views kept in the result stay valid after the
  // socket is gone.
  auto set = [&](std::string_view name, int level, int option, int value) {
    asio::error_code ec;
    socket.set_option(IntegerOption(level, option, value), ec);
    (ec ? limits.refused : limits.took).push_back(name);
    return !ec;
  };
#ifdef _WIN32
  limits.unacknowledgedLimit = set("TCP_MAXRT", IPPROTO_TCP, kTcpMaxRt, seconds(kUnacknowledgedLimit));
#else
  // This option counts in milliseconds (30 s is 30000), TCP_MAXRT above in seconds (30).
  limits.unacknowledgedLimit = set("TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT,
                                   static_cast<int>(std::chrono::milliseconds(kUnacknowledgedLimit).count()));
#endif
  limits.keepAlive = set("SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1);
  limits.keepAliveIdle = set("TCP_KEEPIDLE", IPPROTO_TCP, kTcpKeepIdle, seconds(kKeepAliveIdle));
  limits.keepAliveInterval = set("TCP_KEEPINTVL", IPPROTO_TCP, kTcpKeepInterval, seconds(kKeepAliveInterval));
  // By the keep-alive figures alone, an idle connection fails after about 30 + 3 * 10 = 60 s.
  limits.keepAliveProbes = set("TCP_KEEPCNT", IPPROTO_TCP, kTcpKeepCount, kKeepAliveProbes);
#ifdef _WIN32
  // Windows before 10 (1709) knows idle time and interval only through this control code.
  if (!limits.keepAliveIdle || !limits.keepAliveInterval) {
    const bool took = setKeepAliveValues(socket);
    (took ? limits.took : limits.refused).push_back("SIO_KEEPALIVE_VALS");
    // The call also switches keep-alive on (onoff = 1), so that flag holds even if SO_KEEPALIVE
    // was refused. The probe count is not part of it, and names already filed under refused stay
    // there.
    if (took) limits.keepAlive = limits.keepAliveIdle = limits.keepAliveInterval = true;
  }
#endif
  return limits;
}

std::string describe(const SilentPeerLimits& limits) {
  std::string text = "took:";
  // The space goes before the name, so two empty lists give "took:; refused:".
  for (auto name : limits.took) (text += ' ') += name;
  text += "; refused:";
  for (auto name : limits.refused) (text += ' ') += name;
  return text;
}

}  // namespace vrqnd
