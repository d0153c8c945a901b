#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ops/metrics.hpp"

namespace vrqnd {

// The health and metrics endpoint for supervisors: GET /healthz and GET /metrics over HTTP/1.1,
// one request per connection, on the bridge's own event loop. It reads the figures it is given
// and changes nothing. What a client sends is bounded in size, time and number of connections,
// so no client can disturb forwarding.
class OpsEndpoint {
 public:
  // A connection must have sent its request and taken the answer within this time.
  static constexpr std::chrono::seconds kConnectionTimeLimit{5};
  // Connections served at once; more are closed as soon as they are accepted.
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

  // Open client connections now.
  std::size_t Connections() const { return open_; }

 private:
  asio::awaitable<void> acceptThread();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  std::string answer(std::string_view method, std::string_view path) const;

  std::string cameraId_;
  Sources sources_;
  asio::ip::tcp::acceptor acceptor_;
  std::size_t open_ = 0;
};

}  // namespace vrqnd
