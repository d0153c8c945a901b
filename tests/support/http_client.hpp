#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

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

// Hostile clients of the endpoint, run by a thread of their own from construction until
// destruction or `lasting`, whichever comes first; loopback only.
struct AttackOptions {
  enum class Kind {
    kHold,  // open `connections` at `perSecond`, send nothing, keep every one open
    kSlow,  // `connections` clients each sending a request one byte per `byteEvery`, never ending
            // it; one the endpoint closes comes back at once
  } kind = Kind::kHold;
  int connections = 16;
  double perSecond = 0;  // kHold: 0 opens them all at once
  std::chrono::milliseconds byteEvery{1000};
  std::chrono::seconds lasting{120};
};

class HttpAttack {
 public:
  HttpAttack(int port, AttackOptions options);
  ~HttpAttack();
  HttpAttack(const HttpAttack&) = delete;
  HttpAttack& operator=(const HttpAttack&) = delete;

  // Connections opened so far, and of those, the ones the endpoint has closed.
  std::uint64_t opened() const { return opened_; }
  std::uint64_t closedByEndpoint() const { return closed_; }

 private:
  void run(int port, AttackOptions options);

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> opened_{0}, closed_{0};
  std::thread thread_;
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
