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

#include "camera/rtsp.hpp"
#include "camera/settings.hpp"
#include "frame.hpp"
#include "log.hpp"
#include "net/stream.hpp"

namespace vrqnd {

class Authenticator;
struct CameraTls;

// What a session tells its owner: it plays, the camera refused it (the line to log), or it
// was lost (why). The owner alone decides what follows.
struct SessionOutcome {
  enum class Kind { kPlaying, kRefused, kLost };
  Kind kind = Kind::kPlaying;
  std::string line;

  bool playing() const { return kind == Kind::kPlaying; }
};

// One RTSP session with the camera: its connection, read buffer, CSeq, session id and
// authenticator, the handshake, and once playing its keep-alive, reader and stall watch.
// `stop()` closes and cancels; every coroutine then ends by itself. Coroutines hold the
// session alive, so it may be dropped by its owner at any time; the session keeps its own
// copy of the settings and never reaches back to its owner but through the two callbacks.
class CameraSession : public std::enable_shared_from_this<CameraSession> {
 public:
  // A camera that answers none of the handshake within this time is given up on.
  static constexpr std::chrono::seconds kResponseTimeLimit{10};
  // A playing session that delivers no media for this long is taken for dead.
  static constexpr std::chrono::seconds kStallLimit{10};
  // A session stopped while a request is being written closes once that request and the
  // TEARDOWN behind it have gone, or after this long if the camera does not take them.
  static constexpr std::chrono::seconds kCloseLimit{2};

  // `closed` is called once, when the connection has been closed after stop(). With `tls` the
  // connection carries TLS made with it (rtsps), checked before the first request.
  CameraSession(CameraSettings settings, Logger* logger, const asio::any_io_executor& executor,
                std::function<void()> closed = {}, std::shared_ptr<const CameraTls> tls = nullptr);
  ~CameraSession();

  // Connects and runs the handshake up to an accepted PLAY: playing, or why not.
  asio::awaitable<SessionOutcome> prepare();

  // Starts the keep-alive, the reader and the stall watch. `ended` is called once if the
  // session ends by itself (lost, stalled, refused), never after stop(); the session is then
  // still open, for its owner to stop.
  void start(FrameSink& sink, std::function<void(SessionOutcome)> ended);

  // TEARDOWN if the camera has given the session an id (and `tearDown`: a camera that refused
  // the credentials would refuse it too), close, and cancel everything; idempotent. Never
  // waits: a request still being written is finished first, and the TEARDOWN and the close
  // follow it. Before there is an id the connection just closes, the handshake cut short.
  void stop(bool tearDown = true);

  bool playing() const { return phase_ == Phase::kPlaying; }
  // When media was last handed over; when the session started playing, before any.
  std::chrono::steady_clock::time_point lastMedia() const { return lastMedia_; }

 private:
  enum class Phase { kConnecting, kHandshaking, kPlaying, kStopped };
  // How this camera wants to be asked. kOwn: a digest challenge on the first OPTIONS, and one
  // response, for OPTIONS over the base URI, on OPTIONS and TEARDOWN. kStandard: no
  // Authorization until a request is refused with 401, then a digest per request.
  enum class Dialect { kUnknown, kOwn, kStandard };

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
    SessionOutcome failure{};

    bool failed() const { return !failure.playing(); }
  };

  // Connects, and over TLS runs its handshake, within the time limit: nothing, or the line why not.
  asio::awaitable<std::optional<std::string>> connect();
  // Writes the request and reads its answer within the time limit, as it comes (a 401 too).
  asio::awaitable<Answer> ask(const Request& request);
  // ask(), and a 401 answered as refused() says.
  asio::awaitable<Answer> askAuthorized(Request request);
  // The one way requests leave, whole and in order; false if it did not go whole or the
  // session was stopped meanwhile (the TEARDOWN then follows from here).
  asio::awaitable<bool> send(std::string text, bool withinDeadline);
  asio::awaitable<void> finishTeardown(std::string text, std::size_t done);
  void closeNow();
  asio::awaitable<Answer> readAnswer();
  std::string build(const Request& request);
  std::string authorizationFor(std::string_view method, std::string_view uri);
  void takeOwnChallenge(std::string realm, std::string nonce);
  Request keepAlive() const;
  Request teardown() const;
  // The one answer to a 401: nothing when the request may go again (the authorisation for it is
  // then in place), else the line that says the camera refused. `again`: this request was
  // already sent again after a 401.
  std::optional<std::string> refused(std::string_view method, std::string_view response, bool again);
  std::string refusal(std::string_view method, std::string_view response) const;
  bool onAnswerAmongFrames(std::string_view header);
  void endByItself(SessionOutcome outcome);

  asio::awaitable<void> keepAliveThread();
  asio::awaitable<void> transportThread(FrameSink& sink);
  asio::awaitable<bool> handOver(FrameSink& sink, std::span<const FrameView> frames);
  asio::awaitable<void> stallWatch();

  // Moves the unread bytes to the front when little room is left after them, or `always`.
  void compact(bool always = false);
  asio::mutable_buffer freeSpace();
  std::string_view unread() const;

  const CameraSettings settings_;
  const std::shared_ptr<const CameraTls> tls_;
  Logger* logger;
  net::Stream stream_;
  asio::steady_timer deadline_;   // the handshake's time limit, one request at a time
  asio::steady_timer keepAlive_;  // between keep-alives; cancelled to send one at once
  asio::steady_timer stallTimer_;
  asio::steady_timer closeLimit_;         // how long a stopped session may still write
  asio::cancellation_signal stopReader_;  // out of a wait for the server's room
  std::function<void(SessionOutcome)> ended_;
  std::function<void()> closed_;

  // Received bytes not yet consumed are [begin_, end_); the handshake leaves whatever
  // followed the PLAY answer here for the reader. Left uninitialised: only the pages reads
  // reach become the process's own.
  std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  FrameBatch early_;  // frames that came among the handshake's answers
  std::size_t earlyDropped_ = 0;  // of those, not kept: over the limit, or on a channel not set up

  Phase phase_ = Phase::kConnecting;
  Dialect dialect_ = Dialect::kUnknown;
  std::int64_t seq = 1;
  std::string session;  // the RTSP session id
  InterleavedChannels channels_;  // as the SETUP answer names them
  // The own dialect's challenge and the one digest response computed for it.
  std::string realm, nonce, ownResponse_;
  std::unique_ptr<Authenticator> authenticator_;
  std::string playUrl_;  // empty before PLAY is asked for
  std::chrono::milliseconds keepAliveEvery_{0};

  bool sending_ = false;           // a request is being written
  bool sendNow_ = false;           // the next keep-alive goes without waiting
  bool keepAliveRefused_ = false;  // the last keep-alive was refused and goes again
  bool handingOver_ = false;       // the reader waits for the taker, not for the camera
  std::chrono::steady_clock::time_point lastMedia_;
};

}  // namespace vrqnd
