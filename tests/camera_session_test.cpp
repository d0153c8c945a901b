// One camera session driven in-process against a loopback camera on the test's own loop, and
// stopped at chosen moments.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <memory>
#include <optional>
#include <string>

#include "camera/camera.hpp"
#include "camera/session.hpp"
#include "log.hpp"
#include "peers/util.hpp"
#include "support/session_rig.hpp"

namespace vrqnd {
namespace {

using testing::LoopbackCamera;
using testing::RecordingSink;
using testing::runUntil;

constexpr char kUserAgent[] = "User-Agent: Corvik.VR-PX\r\n\r\n";

class CameraSessionTest : public ::testing::Test {
 protected:
  // Starts the camera and connects a session to it with keep-alives every `alive` seconds.
  void open(LoopbackCamera::Setup setup, std::int64_t alive = 1) {
    setup.options.nonce = setup.options.nonce.empty() ? "0123456789abcdef" : setup.options.nonce;
    options = setup.options;
    peer = std::make_unique<LoopbackCamera>(io, std::move(setup));
    camera.Init("127.0.0.1", peer->port(), alive, options.user, options.password, &logger);
    session = std::make_shared<CameraSession>(camera, io.get_executor(), [this] { closed = true; });
  }

  // Runs the handshake to an accepted PLAY.
  void play() {
    std::optional<std::optional<std::string>> failure;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { failure = co_await session->prepare(); }, asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return failure.has_value(); }));
    ASSERT_EQ(*failure, std::nullopt) << **failure;
    session->start(sink, [this] { ended = true; });
  }

  // The original camera's digest line: the one OPTIONS response over the base URI, repeated.
  std::string authorization(const std::string& uri) const {
    using peers::detail::md5Hex;
    const std::string bios = peer->biosUri();
    const std::string response =
        md5Hex(md5Hex(fmt::format("{}:{}:{}", options.user, options.realm, options.password)) + ":" + options.nonce +
               ":" + md5Hex("OPTIONS:" + bios));
    return fmt::format(
        "Authorization: Digest username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\", response=\"{}\"\r\n",
        options.user, options.realm, options.nonce, uri, response);
  }
  std::string keepAlive(int cseq) const {
    return fmt::format("OPTIONS {} RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: {}\r\n{}{}", peer->biosUri(), cseq,
                       authorization(peer->biosUri()), kUserAgent);
  }
  std::string teardown(int cseq) const {
    return fmt::format("TEARDOWN {} RTSP/1.0\r\nCSeq: {}\r\n{}Session: {}\r\n{}", peer->fullUri(), cseq,
                       authorization(peer->fullUri()), options.sessionId, kUserAgent);
  }

  asio::io_context io{1};
  Logger logger;
  Camera camera{io.get_executor()};
  peers::CameraOptions options;
  std::unique_ptr<LoopbackCamera> peer;
  RecordingSink sink{io};
  std::shared_ptr<CameraSession> session;
  bool closed = false;
  bool ended = false;
};

// "close" right after a keep-alive went out, before its completion was delivered: the TEARDOWN
// still goes, behind the keep-alive, with the next CSeq.
TEST_F(CameraSessionTest, StopWhileAKeepAliveCompletesSendsTeardownBehindIt) {
  open({});
  play();
  peer->pauseReading();
  // One handler at a time: the one that wrote the keep-alive returns with its completion queued.
  ASSERT_TRUE(runUntil(io, [&] { return peer->unread() > 0; }));
  session->stop();
  EXPECT_FALSE(closed);  // the keep-alive's completion has not run yet
  peer->resumeReading();
  ASSERT_TRUE(runUntil(io, [&] { return closed && peer->ended(); }));
  ASSERT_EQ(peer->requests.size(), 7u);
  EXPECT_EQ(peer->requests[5], keepAlive(6));
  EXPECT_EQ(peer->requests[6], teardown(7));
  EXPECT_EQ(peer->errors, std::vector<std::string>{});
  EXPECT_FALSE(ended);  // stopped from outside: not reported as ended by itself
}

// Requests too large for the socket buffers, so the keep-alive is still being written when the
// camera stops reading. Realm and nonce are what the camera chose; the session repeats them.
LoopbackCamera::Setup congested() {
  LoopbackCamera::Setup setup;
  setup.options.realm = std::string(20000, 'r');
  setup.options.nonce = std::string(20000, 'n');
  setup.receiveBuffer = 4096;
  return setup;
}

// Held open until the keep-alive has been written in part, while the camera does not read.
void holdKeepAliveOpen(asio::io_context& io, LoopbackCamera& peer) {
  peer.pauseReading();
  ASSERT_TRUE(runUntil(io, [&] { return peer.unread() > 0; }));
  // Let the writer fill what the buffers hold; with the camera not reading nothing completes.
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
}

TEST_F(CameraSessionTest, TeardownWaitsBehindAKeepAliveTheCameraIsSlowToRead) {
  open(congested());
  play();
  ASSERT_TRUE(testing::shrinkSendBuffer(peer->peer(), 4096));
  holdKeepAliveOpen(io, *peer);
  session->stop();
  io.restart();
  io.poll();
  EXPECT_FALSE(closed);  // the keep-alive is still going out, the TEARDOWN queued behind it
  peer->resumeReading();
  ASSERT_TRUE(runUntil(io, [&] { return closed && peer->ended(); }));
  ASSERT_EQ(peer->requests.size(), 7u);
  EXPECT_EQ(peer->requests[5], keepAlive(6));
  EXPECT_EQ(peer->requests[6], teardown(7));
  EXPECT_EQ(peer->errors, std::vector<std::string>{});
}

TEST_F(CameraSessionTest, StopEndsWhenTheCameraNeverReadsAgain) {
  open(congested());
  play();
  ASSERT_TRUE(testing::shrinkSendBuffer(peer->peer(), 4096));
  holdKeepAliveOpen(io, *peer);
  session->stop();  // returns at once: nothing here waits for the camera
  EXPECT_FALSE(closed);
  // The guard is well above the session's close limit; the camera never reads again.
  ASSERT_TRUE(runUntil(io, [&] { return closed; }));
  // The connection is gone: what the camera reads now ends without a TEARDOWN.
  peer->resumeReading();
  ASSERT_TRUE(runUntil(io, [&] { return peer->ended(); }));
  EXPECT_EQ(peer->requests.size(), 5u);
}

// What the orderly stop of the process relies on: Playing() while a session plays, and Closed()
// only once the TEARDOWN queued behind a keep-alive in flight has gone and the connection closed.
TEST_F(CameraSessionTest, CameraClosedWaitsForTheTeardownBehindAKeepAlive) {
  open(congested());
  bool none = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await camera.Closed(); none = true; }, asio::detached);
  ASSERT_TRUE(runUntil(io, [&] { return none; }));  // no session yet
  EXPECT_FALSE(camera.Playing());

  bool running = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await camera.Run(sink); running = true; }, asio::detached);
  ASSERT_TRUE(runUntil(io, [&] { return running; }));
  EXPECT_TRUE(camera.Playing());
  ASSERT_TRUE(testing::shrinkSendBuffer(peer->peer(), 4096));
  holdKeepAliveOpen(io, *peer);
  camera.Stop();
  EXPECT_FALSE(camera.Playing());
  bool allClosed = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await camera.Closed(); allClosed = true; }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(allClosed);  // the keep-alive and the TEARDOWN have not gone yet
  peer->resumeReading();
  ASSERT_TRUE(runUntil(io, [&] { return allClosed && peer->ended(); }));
  ASSERT_EQ(peer->requests.size(), 7u);
  EXPECT_EQ(peer->requests[6], teardown(7));
}

}  // namespace
}  // namespace vrqnd
