#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "camera/camera.hpp"
#include "frame.hpp"
#include "net/stream.hpp"

namespace vrqnd {

class Authenticator;

// One RTSP session with the camera: its connection, read buffer, CSeq, session id and
// authenticator, the handshake, and once playing its keep-alive, reader and stall watch.
// `stop()` closes and cancels; every coroutine then ends by itself. Coroutines hold the
// session alive, so it may be dropped by its owner at any time.
class CameraSession : public std::enable_shared_from_this<CameraSession> {
 public:
  // A playing session that delivers no media for this long is taken for dead.
  static constexpr std::chrono::seconds kStallLimit{10};
  // A session stopped while a request is being written closes once that request and the
  // TEARDOWN behind it have gone, or after this long if the camera does not take them.
  static constexpr std::chrono::seconds kCloseLimit{2};

  // `closed` is called once, when the connection has been closed after stop().
  CameraSession(const Camera& camera, const asio::any_io_executor& executor, std::function<void()> closed = {});
  ~CameraSession();

  // Connects and runs the handshake up to an accepted PLAY. Returns nothing on success, else
  // the line that says why it failed.
  asio::awaitable<std::optional<std::string>> prepare();

  // Starts the keep-alive, the reader and the stall watch. `ended` is called once if the
  // session ends by itself (connection lost, stalled), never after stop().
  void start(FrameSink& stream, std::function<void()> ended);

  // TEARDOWN if connected, close, and cancel everything; idempotent. Never waits: a request
  // still being written is finished first, and the TEARDOWN and the close follow it.
  void stop();

  // Between start() and stop().
  bool playing() const { return started_ && !stopped_; }

 private:
  struct Request {
    std::string_view method{};
    std::string uri{};
    bool acceptSdp = false;
    bool withSession = false;
    std::string extra{};
  };
  // A handshake answer, or why there is none.
  struct Answer {
    std::string response;
    std::string failure;
  };

  asio::awaitable<std::optional<std::string>> connect();
  // The one request path: build, write whole and read the answer within the time limit;
  // exchange() also answers a 401 once with the authorisation it asks for.
  asio::awaitable<Answer> transact(const Request& request);
  asio::awaitable<Answer> exchange(Request request);
  // The one way requests leave, whole and in order; false if it did not go whole or the
  // session was stopped meanwhile (the TEARDOWN then follows from here).
  asio::awaitable<bool> send(std::string text, bool withinDeadline);
  asio::awaitable<void> finishTeardown(std::string text, std::size_t done);
  void closeNow();
  asio::awaitable<Answer> readAnswer();
  std::string build(const Request& request);
  std::string authorizationFor(std::string_view method, std::string_view uri);
  bool ownDialect() const;
  Request keepAliveRequest() const;
  Request teardownRequest() const;
  std::string refusal(std::string_view method, std::string_view response) const;
  void onAnswerAmongFrames(std::string_view header);
  void endByItself();

  asio::awaitable<void> keepAliveThread();
  asio::awaitable<void> transportThread(FrameSink& stream);
  asio::awaitable<bool> handOver(FrameSink& stream, std::span<const FrameView> frames);
  asio::awaitable<void> stallWatch();

  void compact();
  asio::mutable_buffer freeSpace();
  std::string_view unread() const;

  const Camera& camera_;
  Logger* logger;
  net::Stream stream_;
  asio::steady_timer deadline_;   // the handshake's time limit, one request at a time
  asio::steady_timer keepAlive_;  // between keep-alives; cancelled to send one at once
  asio::steady_timer stallTimer_;
  asio::steady_timer closeLimit_;  // how long a stopped session may still write
  asio::cancellation_signal stopReader_;  // out of a wait for the server's room
  std::function<void()> ended_;
  std::function<void()> closed_;

  // Received bytes not yet consumed are [begin_, end_); the handshake leaves whatever
  // followed the PLAY answer here for the reader. Left uninitialised: only the pages reads
  // reach become the process's own.
  std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  FrameBatch early_;  // frames that came among the handshake's answers

  std::int64_t seq = 1;
  std::string session;  // the RTSP session id
  std::string realm, nonce, auth;
  std::unique_ptr<Authenticator> authenticator_;
  // How this camera wants to be asked: a digest challenge on the first OPTIONS (answered once,
  // over the base URI), or per-request authorisation once it refuses a request with 401.
  bool challengedOptions_ = false;
  std::string playUrl_;
  std::chrono::milliseconds keepAliveEvery_{0};

  bool connected_ = false;
  bool stopped_ = false;
  bool started_ = false;
  bool writing_ = false;           // a request is being written
  bool sendNow_ = false;           // the next keep-alive goes without waiting
  bool keepAliveRefused_ = false;  // the last keep-alive answer was a 401 (own dialect)
  bool handingOver_ = false;       // the reader waits for the taker, not for the camera
  std::chrono::steady_clock::time_point lastMedia_;
};

}  // namespace vrqnd
