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

#include "camera/connection.hpp"
#include "camera/sdp.hpp"
#include "camera/settings.hpp"
#include "frame.hpp"
#include "log.hpp"

namespace vrqnd {

struct CameraTls;

// What a session tells its owner: it plays, the camera refused it (the line to log), or it
// was lost (why). The owner alone decides what follows.
struct SessionOutcome {
  enum class Kind { kPlaying, kRefused, kLost };
  Kind kind = Kind::kPlaying;
  std::string line;

  bool Playing() const { return kind == Kind::kPlaying; }
};

// One RTSP session with the camera over one Connection: the handshake, and once playing its
// keep-alive, reader and stall watch. Its state is one of State's, which every operation checks;
// Stop() is one transition, into TearingDown or Closed. Coroutines hold the session alive, so it
// may be dropped by its owner at any time; the session keeps its own copy of the settings and
// never reaches back to its owner but through the two callbacks.
class CameraSession : public std::enable_shared_from_this<CameraSession> {
 public:
  // A playing session that delivers no media for this long is taken for dead.
  static constexpr std::chrono::seconds kStallLimit{10};
  // A stopped session closes once its TEARDOWN (behind any request being written) has gone and
  // the camera has answered it or closed, or after this long if it does neither.
  static constexpr std::chrono::seconds kCloseLimit{2};

  // `closed` is called once, when the connection has been closed after Stop(). With `tls` the
  // connection carries TLS made with it (rtsps), checked before the first request.
  CameraSession(CameraSettings settings, Logger* logger, const asio::any_io_executor& executor,
                std::function<void()> closed = {}, std::shared_ptr<const CameraTls> tls = nullptr);
  ~CameraSession();

  // Connects and runs the handshake up to an accepted PLAY: playing, or why not.
  asio::awaitable<SessionOutcome> Prepare();

  // Starts the keep-alive, the reader and the stall watch of a session whose handshake is done.
  // `ended` is called once if the session ends by itself (lost, stalled, refused), never after
  // Stop(); the session is then still open, for its owner to stop.
  void Start(FrameSink& sink, std::function<void(SessionOutcome)> ended);

  // TEARDOWN if the camera has given the session an id (and `tearDown`: a camera that refused
  // the credentials would refuse it too), close, and cancel everything; idempotent. Never
  // waits: a request still being written is finished first, and the TEARDOWN and the close
  // follow it. Before there is an id the connection just closes, the handshake cut short.
  void Stop(bool tearDown = true);

  bool Playing() const { return state_ == State::kPlaying; }
  // When media was last handed over; when the session started playing, before any.
  std::chrono::steady_clock::time_point LastMedia() const { return lastMedia_; }

 private:
  enum class State {
    kConnecting,   // until the connection (and its TLS) is up
    kHandshaking,  // OPTIONS to PLAY; stays so once PLAY is accepted, until Start()
    kPlaying,      // the keep-alive, the reader and the stall watch run
    kTearingDown,  // stopped: the TEARDOWN goes (behind a request being written), then media is
                   // dropped until the camera answers it or closes, within the close limit
    kClosed,       // the connection is closed; nothing more happens
  };
  // What the handshake has learnt so far.
  struct Learnt {
    bool challengedOptions = false;  // the first OPTIONS was challenged: the original dialect
    std::optional<DescribeControls> controls{};
  };
  using Step = asio::awaitable<std::optional<SessionOutcome>>;  // nothing: the handshake goes on

  bool stopped() const { return state_ == State::kTearingDown || state_ == State::kClosed; }

  // The handshake's steps, in order.
  Step connect();
  Step options(Learnt& learnt);
  Step describe(Learnt& learnt);
  Step setup(const Learnt& learnt);
  Step play(const Learnt& learnt);

  // Connection::Request(), and once stopped meanwhile what the stop still owes.
  asio::awaitable<Reply> ask(const RequestLine& line, On401 on401);
  // After a request that was being written when the session stopped: the TEARDOWN goes behind it
  // if it went whole and the camera has given the session an id; else the connection closes.
  asio::awaitable<void> teardownBehind(bool written);
  asio::awaitable<void> finishTeardown(std::string rest);
  // Once the TEARDOWN is on the socket: drops media until the camera answers it or closes, then
  // closes.
  asio::awaitable<void> closeAfterTeardown();
  void closeNow();
  RequestLine keepAlive() const;
  RequestLine teardown() const;
  bool onAnswerAmongFrames(std::string_view header);
  void endByItself(SessionOutcome outcome);

  asio::awaitable<void> keepAliveThread();
  asio::awaitable<void> transportThread(FrameSink& sink);
  asio::awaitable<bool> handOver(FrameSink& sink, std::span<const FrameView> frames);
  asio::awaitable<void> stallWatch();

  const CameraSettings settings_;
  const std::shared_ptr<const CameraTls> tls_;
  Logger* logger_;
  Connection connection_;
  // Its expiry is when the next keep-alive is due; moved to now to send one at once.
  asio::steady_timer keepAlive_;
  // Its expiry is when the camera's silence becomes a stall; none while the reader waits for
  // the server, as that time is not the camera's.
  asio::steady_timer stallTimer_;
  asio::steady_timer closeLimit_;         // how long a stopped session may still write and wait
  asio::cancellation_signal stopReader_;  // out of a wait for the server's room
  std::function<void(SessionOutcome)> ended_;
  std::function<void()> closed_;

  State state_ = State::kConnecting;
  // The URL the camera knows the session by: the stream URL, or the aggregate control PLAY went to.
  std::string controlUri_;
  std::chrono::milliseconds keepAliveEvery_{0};
  // The camera refused the last keep-alive and it went again: another 401 before an answer that
  // accepts one means the credentials no longer hold.
  bool keepAliveRefused_ = false;
  std::chrono::steady_clock::time_point lastMedia_;
};

}  // namespace vrqnd
