#pragma once

#include <optional>
#include <string>

namespace vrqnd::testing {

// One client connection to 127.0.0.1:port, blocking, with a receive timeout: asks the
// bridge's health and metrics endpoint as a scraper would, or as a bad client would.
class Client {
 public:
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes);
  // Everything until the endpoint closes; nothing if it keeps the connection past kWait.
  std::optional<std::string> readToEnd();

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Reply {
  int status = 0;
  std::string head, body;
};

Reply parseReply(const std::string& raw);
// One request on its own connection, and the whole reply.
Reply ask(int port, const std::string& request);
Reply get(int port, const std::string& path);

// A series' value in an exposition text, if the series is there once with exactly these labels.
std::optional<double> series(const std::string& text, const std::string& nameAndLabels);

}  // namespace vrqnd::testing
