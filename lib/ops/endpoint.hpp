#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <string>

#include "ops/metrics.hpp"

namespace vrqnd {

// Which open connection, in the order they were accepted, is closed to make room for a new one
// when every slot is taken: the oldest that waits on its client (for its request, or for its
// end after the answer), else the oldest. Never the new one, so a probe always gets its turn.
std::size_t connectionToClose(std::span<const bool> answering);

// The health and metrics endpoint for supervisors: GET /healthz and GET /metrics over HTTP/1.1,
// one request per connection, on the bridge's own event loop. It reads the figures it is given
// and changes nothing. What a client sends is bounded in size, time and number of connections,
// so no client can disturb forwarding, nor keep a probe out.
class OpsEndpoint {
 public:
  // A connection must have sent its whole request head within this time...
  static constexpr std::chrono::seconds kRequestHeadTimeLimit{1};
  // ...and taken the answer within this time of being accepted.
  static constexpr std::chrono::seconds kConnectionTimeLimit{5};
  // Connections served at once; a new one past these takes the place of one of them.
  static constexpr std::size_t kMaxConnections = 16;

  struct Sources {
    std::function<Figures()> figures;
    std::function<bool()> healthy;
  };

  OpsEndpoint(const asio::any_io_executor& executor, std::string cameraId, Sources sources);

  // Listens on host (an IP address; empty: 127.0.0.1) and port (not 0). Returns why not, or
  // nothing once listening.
  std::optional<std::string> Listen(const std::string& host, std::uint16_t port);

  // Starts taking connections.
  void Run();

 private:
  struct Connection {
    asio::ip::tcp::socket* socket;
    bool answering = false;
    bool closing = false;  // closed to make room; its coroutine has yet to end
  };

  asio::awaitable<void> acceptThread();
  void makeRoom();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  std::string answer(std::string_view method, std::string_view path) const;

  std::string cameraId_;
  Sources sources_;
  asio::ip::tcp::acceptor acceptor_;
  std::list<Connection> open_;  // in the order accepted; each entry is its serve()'s own
};

}  // namespace vrqnd
