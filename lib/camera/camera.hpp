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

// Where the frame reader hands the frames of each read, in camera order. The reader asks for
// room before each hand-over and waits while there is none: that wait is what holds the camera
// back while the server is behind.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool HasRoom() const = 0;
  // Returns once HasRoom(); false if the waiting coroutine was cancelled.
  virtual asio::awaitable<bool> WaitForRoom() = 0;
  // The frames are views into the reader's buffer, valid only during the call.
  virtual void Take(std::span<const FrameView> frames) = 0;
};

// One camera: its settings and names, and the current session, if any. While forwarding is
// wanted (from Run to Stop) a session that ends by itself is resumed, with a growing wait.
class Camera {
 public:
  // A camera that answers none of the handshake within this time is given up on.
  static constexpr std::chrono::seconds kResponseTimeLimit{10};
  // The same reason for a failed resume is logged at most this often.
  static constexpr std::chrono::minutes kQuietFor{5};

  explicit Camera(const asio::any_io_executor& executor);
  ~Camera();

  // Stores the settings and builds the two URIs; connects nothing.
  void Init(std::string host, std::int64_t port, std::int64_t alive, std::string username,
            std::string password, Logger* logger);
  // The same, with settings made elsewhere (from the camera's URL).
  void Init(CameraSettings settings, Logger* logger);

  // Starts forwarding: the whole handshake (fatal on any failure), then the session's tasks.
  // A session that plays, or is being resumed, is kept; a pending wait to resume ends at once.
  // `stream` outlives the camera.
  asio::awaitable<void> Run(FrameSink& stream);

  // Stops forwarding: TEARDOWN and close if a session is connected, and no more resuming.
  void Stop();

  bool Connected() const { return current_ != nullptr; }
  // A session has played and not ended since.
  bool Playing() const { return playing_ != nullptr; }
  // Completes once no camera session runs; at once if none does.
  asio::awaitable<void> Closed();
  // Sessions that came back by themselves since start.
  std::uint64_t Resumed() const { return resumed_; }
  const std::string& BiosUri() const { return settings.biosUri; }
  const std::string& FullUri() const { return settings.fullUri; }

  std::string hash(std::string_view raw) const;
  std::string calcAuth(std::string_view realm, std::string_view nonce, std::string_view method) const;

 private:
  friend class CameraSession;

  void play(std::shared_ptr<CameraSession> session);
  void ended(const CameraSession* session);
  void dropCurrent();
  asio::awaitable<void> resume(std::uint64_t generation);

  asio::any_io_executor executor_;
  CameraSettings settings;
  Logger* logger = nullptr;

  std::shared_ptr<CameraSession> current_;  // playing, or in a resume attempt's handshake
  const CameraSession* playing_ = nullptr;  // current_, once it has reached PLAY
  asio::steady_timer closed_;               // Closed() sleeps on it until current_ is gone
  FrameSink* stream_ = nullptr;
  bool wanted_ = false;           // between Run and Stop
  std::uint64_t generation_ = 0;  // moves on with every Run and Stop: a resume of an older one ends
  std::uint64_t resumed_ = 0;
  asio::steady_timer retry_;
  LogThrottle failures_{kQuietFor};
  std::minstd_rand jitter_;
};

}  // namespace vrqnd
