#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <vector>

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

namespace {

// A connected socket to 127.0.0.1:port, or -1.
int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

// Whether what made `fd` readable is the peer's end (or a reset); never waits.
bool closedByPeer(int fd) {
  char buffer[256];
  const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

}  // namespace

HttpAttack::HttpAttack(int port, AttackOptions options)
    : thread_([this, port, options] { run(port, options); }) {}

HttpAttack::~HttpAttack() {
  stop_ = true;
  thread_.join();
}

void HttpAttack::run(int port, AttackOptions options) {
  using Clock = std::chrono::steady_clock;
  // Room for every connection held, within what the system lets this process have.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const auto wanted = static_cast<rlim_t>(options.connections) + 1024;
  files.rlim_cur = std::max(files.rlim_cur, std::min(files.rlim_max, wanted));
  setrlimit(RLIMIT_NOFILE, &files);

  const bool slow = options.kind == AttackOptions::Kind::kSlow;
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  struct Held {
    int fd;
    std::size_t sent = 0;
    bool closed = false;  // by the endpoint; a held one stays open on this side, as an attacker's would
  };
  std::vector<Held> held;
  std::vector<pollfd> watched;
  std::vector<std::size_t> whose;
  const auto began = Clock::now();
  auto nextByte = began;
  while (!stop_ && Clock::now() - began < options.lasting) {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - began).count();
    const auto due = options.perSecond > 0 && !slow
                         ? std::min<std::size_t>(options.connections,
                                                 static_cast<std::size_t>(elapsed * options.perSecond) + 1)
                         : static_cast<std::size_t>(options.connections);
    while (held.size() < due && !stop_) {
      held.push_back({connectTo(port)});
      ++opened_;
    }
    if (slow && now >= nextByte) {
      nextByte += options.byteEvery;
      for (Held& h : held) {
        if (h.closed || h.fd < 0) {
          if (h.fd >= 0) close(h.fd);
          h = {connectTo(port)};
          ++opened_;
        }
        // The request line, then a header line that never ends.
        const char byte = h.sent < request.size() ? request[h.sent] : 'a';
        if (h.fd >= 0 && ::send(h.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++h.sent;
      }
    }
    // Wait a little for the endpoint to close some, and see which it closed.
    watched.clear();
    whose.clear();
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i].fd < 0 || held[i].closed) continue;
      watched.push_back({held[i].fd, POLLIN, 0});
      whose.push_back(i);
    }
    if (watched.empty()) {
      struct timespec pause {
        0, 10'000'000
      };
      nanosleep(&pause, nullptr);
      continue;
    }
    if (poll(watched.data(), watched.size(), 10) <= 0) continue;
    for (std::size_t k = 0; k < watched.size(); ++k) {
      if (watched[k].revents == 0 || !closedByPeer(watched[k].fd)) continue;
      held[whose[k]].closed = true;
      ++closed_;
    }
  }
  for (const Held& h : held) {
    if (h.fd >= 0) close(h.fd);
  }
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
