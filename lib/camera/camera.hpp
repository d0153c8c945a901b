#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame.hpp"
#include "log.hpp"

namespace vrqnd {

class Authenticator;

// Where the frame reader hands the frames of each read, in order; it waits until they are taken.
using FrameSink = std::function<asio::awaitable<void>(FrameBatch)>;

// One camera's settings and its RTSP session: handshake, keep-alive, frame reader, TEARDOWN.
class Camera {
 public:
  // A camera that answers none of the handshake within this time is given up on.
  static constexpr std::chrono::seconds kResponseTimeLimit{10};

  explicit Camera(const asio::any_io_executor& executor);
  ~Camera();

  // Stores the settings and builds the two URIs; connects nothing.
  void Init(std::string host, std::int64_t port, std::int64_t alive, std::string username,
            std::string password, Logger* logger);

  // The whole handshake (fatal on any failure), then the keep-alive and the frame reader.
  asio::awaitable<void> Run(FrameSink stream);

  // TEARDOWN and close, if a session is connected; nothing otherwise.
  void Stop();

  bool Connected() const { return sock != nullptr; }
  const std::string& BiosUri() const { return biosUri; }
  const std::string& FullUri() const { return fullUri; }

  std::string hash(std::string_view raw) const;
  std::string calcAuth(std::string_view realm, std::string_view nonce, std::string_view method) const;

 private:
  struct Link;

  asio::awaitable<void> prepare();
  bool send(Link& link, std::string_view msg);
  asio::awaitable<std::string> receive(Link& link);
  // Sends the request `build` makes for an Authorization line, and once more with a fresh one
  // if the camera answers 401; a second 401 is fatal.
  asio::awaitable<std::string> exchange(Link& link, std::string_view method, std::string uri,
                                        std::function<std::string(const std::string&)> build);
  std::string authorizationFor(std::string_view method, std::string_view uri);
  bool ownDialect() const;
  std::string keepAliveRequest();
  std::string teardownRequest();
  void onAnswerAmongFrames(std::string_view header);
  [[noreturn]] void refused(std::string_view method, std::string_view response);
  asio::awaitable<void> keepAliveThread(std::shared_ptr<Link> link);
  asio::awaitable<void> transportThread(std::shared_ptr<Link> link, FrameSink stream);

  asio::any_io_executor executor_;
  std::string host;
  std::int64_t port = 0;
  std::int64_t alive = 0;
  std::string biosUri;
  std::string fullUri;
  std::int64_t seq = 1;
  std::shared_ptr<Link> sock;  // the connected session, or none
  std::string realm;
  std::string nonce;
  std::string auth;
  std::string session;
  Logger* logger = nullptr;
  std::string username;
  std::string password;

  // How this camera wants to be asked, learnt in each handshake: a digest challenge on the
  // first OPTIONS (answered once, over the base URI), or per-request authorisation once it
  // refuses a request with 401.
  bool challengedOptions_ = false;
  std::unique_ptr<Authenticator> authenticator_;
  std::string playUrl_;
  std::chrono::milliseconds keepAliveEvery_{0};
};

}  // namespace vrqnd
