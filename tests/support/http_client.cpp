/*
 * Speaks just enough HTTP over a raw loopback socket to test an endpoint, malformed requests
 * included. get() builds a request for ask(), which opens a Client, sends, reads until the peer
 * closes and hands the bytes to parseReply(). A failed connection, send or read gives a Reply with
 * status 0.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sstream>

#include "support/bridge_test.hpp"

namespace vrqnd::testing {

Client::Client(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

Client::~Client() { close(fd_); }

bool Client::send(const std::string& bytes) {
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // test. A partial send counts as failure.
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> Client::readToEnd() {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + kWait;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < until) {
    // The 10-second receive timeout ends a silent recv with EAGAIN, so the loop gets to check its
    // deadline.
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return out;
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (errno != EAGAIN && errno != EINTR) {
      return out;  // reset: whatever came before it
    }
  }
  return std::nullopt;
}

Reply parseReply(const std::string& raw) {
  Reply r;
  const auto end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return r;
  // In "HTTP/1.1 200 OK" the status is the three characters from offset 9.
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end + 4);
  r.body = raw.substr(end + 4);
  return r;
}

Reply ask(int port, const std::string& request) {
  Client client(port);
  if (!client.connected() || !client.send(request)) return {};
  return parseReply(client.readToEnd().value_or(""));
}

Reply get(int port, const std::string& path) {
  return ask(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::optional<double> series(const std::string& text, const std::string& nameAndLabels) {
  std::optional<double> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The added space makes the name match whole: "up" takes "up 1" but not "up_total 1".
    if (!line.starts_with(nameAndLabels + " ")) continue;
    if (found) return std::nullopt;
    found = std::stod(line.substr(nameAndLabels.size() + 1));
  }
  return found;
}

}  // namespace vrqnd::testing
