#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "camera/resume.hpp"
#include "camera/settings.hpp"
#include "frame.hpp"
#include "log.hpp"

namespace vrqnd {

class CameraSession;
struct SessionOutcome;
struct CameraTls;

// One camera: its settings and names, and the current session, if any. While forwarding is
// wanted (from Run to Stop) a session that ends by itself is resumed, with a growing wait.
class Camera {
 public:
  // The same reason for a failed resume is logged at most this often.
  static constexpr std::chrono::minutes kQuietFor{5};

  explicit Camera(const asio::any_io_executor& executor);
  ~Camera();

  // What the camera tells its owner when forwarding cannot go on: the line to log.
  using Failed = std::function<void(LogLine)>;

  // Stores the settings (their two URIs built already); connects nothing. Failures go to `failed`.
  void Init(CameraSettings settings, Logger* logger, Failed failed = {});
  // Every session speaks TLS made with `tls` (rtsps).
  void UseTls(std::shared_ptr<const CameraTls> tls);

  // Starts forwarding and returns: the handshake runs on its own, then the session's tasks. A
  // failed handshake goes to `failed`. A session that ends by itself is resumed, unless the
  // camera refused it: that goes to `failed` too. A session that plays, is being set up or
  // resumed is kept; a pending wait to resume ends at once. `stream` outlives the camera.
  void Run(FrameSink& stream);

  // Stops forwarding, at once also in the middle of a handshake: TEARDOWN if the camera has
  // given the session an id, the connection closed, and no more resuming.
  void Stop();

  // Completes once no camera session runs, its connection closed (at once if none does): after
  // Stop, once the TEARDOWN has gone or the session's close limit has passed.
  asio::awaitable<void> Closed();
  // A session plays: its handshake is done and it has not been stopped or lost.
  bool Playing() const;

  // Sessions that came back by themselves since start.
  std::uint64_t Resumed() const { return resumed_; }

 private:
  std::shared_ptr<CameraSession> newSession();
  asio::awaitable<void> handshake(std::shared_ptr<CameraSession> session);
  void play(std::shared_ptr<CameraSession> session);
  void fail(LogLine line);
  void ended(const CameraSession* session, const SessionOutcome& outcome);
  asio::awaitable<void> resume(std::uint64_t generation, std::chrono::milliseconds delay);
  double jitter();  // in [-1, 1]

  asio::any_io_executor executor_;
  CameraSettings settings_;
  std::shared_ptr<const CameraTls> tls_;
  Logger* logger_ = nullptr;
  Failed failed_;

  std::shared_ptr<CameraSession> current_;  // playing, or in a handshake (the first or a resume)
  FrameSink* stream_ = nullptr;
  bool wanted_ = false;           // between Run and Stop
  std::uint64_t generation_ = 0;  // moves on with every Run and Stop: a resume of an older one ends
  std::uint64_t resumed_ = 0;
  std::size_t open_ = 0;  // sessions whose connection is not closed yet
  asio::steady_timer allClosed_;
  asio::steady_timer lastClosed_;  // a handshake waits on it for the stopped session's close
  asio::steady_timer retry_;
  LogThrottle failures_{kQuietFor};
  ResumeBackoff backoff_;
  std::chrono::steady_clock::time_point playingSince_;  // of the session playing now
  std::minstd_rand jitter_;
};

}  // namespace vrqnd
