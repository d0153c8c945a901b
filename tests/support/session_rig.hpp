#pragma once

// In-process pieces for driving one camera session on the test's own io_context: a loopback
// camera that answers by the fake camera's dialects and can stop reading at a chosen moment,
// and a frame sink that records what it is handed.

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "frame.hpp"
#include "peers/fake_camera.hpp"

namespace vrqnd::peers::detail {
class CameraDialect;
class RtpSource;
}  // namespace vrqnd::peers::detail

namespace vrqnd::testing {

// One camera connection on 127.0.0.1, served on `io` (which the test runs): every request is
// recorded verbatim and answered by the dialect `options` names (the original one checks each
// request byte for byte and notes mismatches in `errors`). After an accepted PLAY it writes
// `framesAfterPlay` interleaved frames. Media is not streamed otherwise.
class LoopbackCamera {
 public:
  struct Setup {
    peers::CameraOptions options{};
    std::size_t framesAfterPlay = 0;
    std::size_t framePayload = 200;
    int receiveBuffer = 0;  // SO_RCVBUF of the accepted connection; 0: the system's
  };

  LoopbackCamera(asio::io_context& io, Setup setup);
  ~LoopbackCamera();

  std::uint16_t port() const;
  std::string biosUri() const;
  std::string fullUri() const;

  // Stops taking bytes off the connection (what arrives stays in the socket) and starts again.
  void pauseReading();
  void resumeReading();
  // Closes the connection, as a camera that goes away.
  void closeConnection();
  // Bytes that have arrived and are not read yet.
  std::size_t unread();
  // The session's end of the connection, as the camera sees it.
  asio::ip::tcp::endpoint peer();
  bool accepted() const { return accepted_; }
  bool ended() const { return ended_; }  // the session closed the connection (EOF or reset)

  std::vector<std::string> requests;
  std::vector<std::string> errors;

 private:
  asio::awaitable<void> serve();
  // False if the write failed.
  asio::awaitable<bool> writeFrames(std::size_t count);

  Setup setup_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer wake_;
  std::unique_ptr<peers::detail::CameraDialect> dialect_;
  std::unique_ptr<peers::detail::RtpSource> rtp_;
  bool paused_ = false;
  bool accepted_ = false;
  bool ended_ = false;
  std::uint16_t frameSeq_ = 0;
};

// A frame sink that keeps a copy of every frame it takes, in order. With `room` false the
// session waits in WaitForRoom until giveRoom(); `onTake` runs after each hand-over.
class RecordingSink final : public FrameSink {
 public:
  explicit RecordingSink(asio::io_context& io) : roomTimer_(io) {}

  bool HasRoom() const override { return room; }
  asio::awaitable<bool> WaitForRoom() override;
  void Take(std::span<const FrameView> frames) override;
  void giveRoom();

  bool room = true;
  bool waiting = false;  // a hand-over waits for room
  std::function<void()> onTake;
  std::vector<std::vector<std::uint8_t>> frames;

 private:
  asio::steady_timer roomTimer_;
};

// Runs `io` one handler at a time until `done` holds or `guard` has passed (a failure guard,
// not a measurement); returns whether `done` held.
bool runUntil(asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds guard = std::chrono::seconds(20));

// Sets SO_SNDBUF of this process's socket whose local end is `local` (the session's
// connection), so that a large request cannot leave at once while the camera does not read.
// False if no such socket is found (Linux only).
bool shrinkSendBuffer(const asio::ip::tcp::endpoint& local, int bytes);

}  // namespace vrqnd::testing
