// One camera session driven in-process against a loopback camera on the test's own loop, and
// stopped at chosen moments.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <functional>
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
    // A camera of an earlier case stays until the end: its tasks may still be on the loop.
    if (peer) retired.push_back(std::move(peer));
    peer = std::make_unique<LoopbackCamera>(io, std::move(setup));
    const CameraSettings settings =
        cameraSettings("127.0.0.1", peer->port(), alive, options.user, options.password);
    camera.Init(settings, &logger);
    session =
        std::make_shared<CameraSession>(settings, &logger, io.get_executor(), [this] { closed = true; });
  }

  // The session ends in order: the keep-alive it had in flight, the TEARDOWN behind it with the
  // next CSeq, and the connection closed.
  void expectTeardownBehindTheKeepAlive() {
    ASSERT_TRUE(runUntil(io, [&] { return closed && peer->ended(); }));
    ASSERT_EQ(peer->requests.size(), 7u);
    EXPECT_EQ(peer->requests[5], keepAlive(6));
    EXPECT_EQ(peer->requests[6], teardown(7));
    EXPECT_EQ(peer->errors, std::vector<std::string>{});
  }

  // Runs `operation` on the test's loop; `done` is set once it has completed.
  void spawn(std::function<asio::awaitable<void>()> operation, bool& done) {
    asio::co_spawn(
        io,
        [operation = std::move(operation), &done]() -> asio::awaitable<void> {
          co_await operation();
          done = true;
        },
        asio::detached);
  }

  // Runs the handshake to an accepted PLAY.
  void play() {
    std::optional<SessionOutcome> outcome;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcome = co_await session->Prepare(); }, asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return outcome.has_value(); }));
    ASSERT_TRUE(outcome->Playing()) << outcome->line;
    session->Start(sink, [this](SessionOutcome o) { ended = std::move(o); });
  }

  // The original camera's digest line: the one OPTIONS response over the base URI, repeated.
  std::string authorization(const std::string& uri) const {
    using peers::detail::md5Hex;
    const std::string bios = peer->biosUri();
    const std::string response =
        md5Hex(md5Hex(fmt::format("{}:{}:{}", options.user, options.realm, options.password)) + ":" +
               options.nonce + ":" + md5Hex("OPTIONS:" + bios));
    return fmt::format(
        "Authorization: Digest username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\", response=\"{}\"\r\n",
        options.user, options.realm, options.nonce, uri, response);
  }
  std::string keepAlive(int cseq) const {
    return fmt::format("OPTIONS {} RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: {}\r\n{}{}", peer->biosUri(),
                       cseq, authorization(peer->biosUri()), kUserAgent);
  }
  std::string teardown(int cseq) const {
    return fmt::format("TEARDOWN {} RTSP/1.0\r\nCSeq: {}\r\n{}Session: {}\r\n{}", peer->fullUri(), cseq,
                       authorization(peer->fullUri()), options.sessionId, kUserAgent);
  }

  asio::io_context io{1};
  Logger logger;
  Camera camera{io.get_executor()};
  peers::CameraOptions options;
  std::vector<std::unique_ptr<LoopbackCamera>> retired;
  std::unique_ptr<LoopbackCamera> peer;
  RecordingSink sink{io};
  std::shared_ptr<CameraSession> session;
  bool closed = false;
  std::optional<SessionOutcome> ended;
};

// Every byte the session itself writes in a whole session of the original dialect: the
// handshake, a keep-alive and the TEARDOWN, each request as that camera expects it.
TEST_F(CameraSessionTest, OriginalDialectSessionIsByteExact) {
  open({});
  play();
  ASSERT_TRUE(runUntil(io, [&] { return peer->requests.size() == 6; }));
  session->Stop();
  ASSERT_TRUE(runUntil(io, [&] { return closed && peer->ended(); }));
  const std::string bios = peer->biosUri(), full = peer->fullUri();
  const std::string want[] = {
      fmt::format("OPTIONS {} RTSP/1.0\r\nCSeq: 1\r\n{}", bios, kUserAgent),
      fmt::format("OPTIONS {} RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 2\r\n{}{}", bios,
                  authorization(bios), kUserAgent),
      fmt::format("DESCRIBE {} RTSP/1.0\r\nCSeq: 3\r\n{}", full, kUserAgent),
      fmt::format(
          "SETUP {}/trackID=0 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n{}",
          full, kUserAgent),
      fmt::format("PLAY {} RTSP/1.0\r\nCSeq: 5\r\nSession: 12345678\r\nRange: npt=0.000-\r\n{}", full,
                  kUserAgent),
      keepAlive(6),
      teardown(7),
  };
  ASSERT_EQ(peer->requests.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i)
    EXPECT_EQ(peer->requests[i], want[i]) << "request " << i + 1;
  EXPECT_EQ(peer->errors, std::vector<std::string>{});
}

// "close" right after a keep-alive went out, before its completion was delivered: the TEARDOWN
// still goes, behind the keep-alive, with the next CSeq.
TEST_F(CameraSessionTest, StopWhileAKeepAliveCompletesSendsTeardownBehindIt) {
  open({});
  play();
  peer->pauseReading();
  // One handler at a time: the one that wrote the keep-alive returns with its completion queued.
  ASSERT_TRUE(runUntil(io, [&] { return peer->unread() > 0; }));
  session->Stop();
  EXPECT_FALSE(closed);  // the keep-alive's completion has not run yet
  peer->resumeReading();
  ASSERT_NO_FATAL_FAILURE(expectTeardownBehindTheKeepAlive());
  EXPECT_FALSE(ended.has_value());  // stopped from outside: not reported as ended by itself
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
  session->Stop();
  io.restart();
  io.poll();
  EXPECT_FALSE(closed);  // the keep-alive is still going out, the TEARDOWN queued behind it
  peer->resumeReading();
  ASSERT_NO_FATAL_FAILURE(expectTeardownBehindTheKeepAlive());
}

TEST_F(CameraSessionTest, StopEndsWhenTheCameraNeverReadsAgain) {
  open(congested());
  play();
  ASSERT_TRUE(testing::shrinkSendBuffer(peer->peer(), 4096));
  holdKeepAliveOpen(io, *peer);
  session->Stop();  // returns at once: nothing here waits for the camera
  EXPECT_FALSE(closed);
  // The guard is well above the session's close limit; the camera never reads again.
  ASSERT_TRUE(runUntil(io, [&] { return closed; }));
  // The connection is gone: what the camera reads now ends without a TEARDOWN.
  peer->resumeReading();
  ASSERT_TRUE(runUntil(io, [&] { return peer->ended(); }));
  EXPECT_EQ(peer->requests.size(), 5u);
}

// Stopped while the handshake waits for the answer to request `asked`: the handshake reports
// no session and the connection closes. Once the camera has given a session id (SETUP answered,
// PLAY asked) the TEARDOWN goes first, at once, with the next CSeq; before that there is
// nothing to tear down and nothing more is sent.
TEST_F(CameraSessionTest, StopMidHandshakeSendsTeardownAndEndsTheHandshake) {
  for (std::size_t asked = 1; asked <= 5; ++asked) {
    SCOPED_TRACE(asked);
    const bool sessionGiven = asked == 5;
    LoopbackCamera::Setup setup;
    open(setup);
    std::optional<SessionOutcome> outcome;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcome = co_await session->Prepare(); }, asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return peer->requests.size() == asked; }));
    session->Stop();
    ASSERT_TRUE(runUntil(io, [&] { return outcome.has_value() && closed && peer->ended(); }));
    EXPECT_FALSE(outcome->Playing());
    if (sessionGiven) {
      ASSERT_EQ(peer->requests.size(), asked + 1);
      EXPECT_EQ(peer->requests.back(), teardown(static_cast<int>(asked + 1)));
    } else {
      EXPECT_EQ(peer->requests.size(), asked);
    }
    EXPECT_EQ(peer->errors, std::vector<std::string>{});  // each request as the camera expects it
    closed = false;
  }
}

// Frames reach the sink whole and in camera order; a session stopped while its reader waits for
// room hands nothing more over, even once room comes, and still tears down.
TEST_F(CameraSessionTest, StopWhileWaitingForRoomHandsNothingOver) {
  LoopbackCamera::Setup setup;
  setup.framesAfterPlay = 10;
  open(setup, 60);
  sink.room = false;
  play();
  ASSERT_TRUE(runUntil(io, [&] { return sink.waiting; }));
  session->Stop();
  sink.giveRoom();
  ASSERT_TRUE(runUntil(io, [&] { return closed && peer->ended(); }));
  EXPECT_TRUE(sink.frames.empty());
  ASSERT_EQ(peer->requests.size(), 6u);
  EXPECT_EQ(peer->requests[5], teardown(6));
  EXPECT_FALSE(ended.has_value());
}

// A camera that reads requests only once its media write is done, as a TLS terminator in front of
// one does while it is blocked writing to the session: after the TEARDOWN the session takes media
// until the camera has read it and closed. Closing with media still coming would reset the
// connection, and the camera would never read the TEARDOWN under it.
TEST_F(CameraSessionTest, TeardownReachesACameraThatReadsOnlyBetweenMediaWrites) {
  LoopbackCamera::Setup setup;
  // One write of 24 MB: more than the socket buffers and more than the session drops at its close.
  setup.framesAfterPlay = 400;
  setup.framePayload = 60000;
  open(setup, 60);
  sink.room = false;
  play();
  ASSERT_TRUE(runUntil(io, [&] { return sink.waiting; }));
  session->Stop();
  ASSERT_TRUE(runUntil(io, [&] { return closed && peer->ended(); }));
  ASSERT_EQ(peer->requests.size(), 6u);
  EXPECT_EQ(peer->requests[5], teardown(6));
  EXPECT_EQ(peer->errors, std::vector<std::string>{});
}

TEST_F(CameraSessionTest, FramesReachTheSinkInOrder) {
  LoopbackCamera::Setup setup;
  setup.framesAfterPlay = 10;
  setup.framePayload = 300;
  open(setup, 60);
  play();
  ASSERT_TRUE(runUntil(io, [&] { return sink.frames.size() >= 10; }));
  ASSERT_EQ(sink.frames.size(), 10u);
  for (std::size_t i = 0; i < sink.frames.size(); ++i) {
    const auto& f = sink.frames[i];
    ASSERT_EQ(f.size(), 304u);
    EXPECT_EQ(f[0], '$');
    EXPECT_EQ((f[4] << 8) | f[5], static_cast<int>(i));
  }
}

// A session that ends by itself says how, and leaves the decision to its owner.
TEST_F(CameraSessionTest, ReportsHowItEnded) {
  struct Case {
    const char* name;
    bool standards;
    std::uint64_t passwordChangeAfter;
    SessionOutcome::Kind kind;
    const char* line;
  } cases[] = {
      // The camera goes away while frames flow.
      {"lost", false, 0, SessionOutcome::Kind::kLost, "camera connection lost:"},
      // The password changes on the camera: the keep-alive is refused, once more, for good.
      {"refused", true, 3, SessionOutcome::Kind::kRefused, "camera refused OPTIONS: RTSP/1.0 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackCamera::Setup setup;
    if (c.standards) setup.options.dialect = peers::Dialect::kStandards;
    setup.options.standards.passwordChangeAfter = c.passwordChangeAfter;
    open(setup);
    ended.reset();
    closed = false;
    play();
    if (c.kind == SessionOutcome::Kind::kLost) peer->closeConnection();
    ASSERT_TRUE(runUntil(io, [&] { return ended.has_value(); }));
    EXPECT_EQ(ended->kind, c.kind);
    EXPECT_TRUE(ended->line.starts_with(c.line)) << ended->line;
    ASSERT_TRUE(runUntil(io, [&] { return closed; }));  // and it stops by itself
  }
}

// Stop() in each state of a session, and what it puts on the wire: nothing before the camera has
// given a session id, the TEARDOWN with the next CSeq once it has (unless the camera refused the
// credentials), and nothing more for a second stop while tearing down or once closed. The
// connection closes once in every case.
TEST_F(CameraSessionTest, StopInEachStateSendsWhatThatStateOwes) {
  enum class Moment { kConnecting, kAsked, kHandshakeDone, kPlaying };
  enum class Again { kNo, kWhileTearingDown, kOnceClosed };
  struct Case {
    const char* name;
    Moment moment;
    std::size_t asked = 0;  // with kAsked: stopped while the answer to this request is awaited
    bool tearDown = true;
    Again again = Again::kNo;
    std::size_t requests = 0;  // on the wire in the end
    bool teardownLast = false;
  } cases[] = {
      {.name = "connecting", .moment = Moment::kConnecting},
      {.name = "handshaking_before_the_session_id", .moment = Moment::kAsked, .asked = 3, .requests = 3},
      {.name = "handshaking_with_the_session_id",
       .moment = Moment::kAsked,
       .asked = 5,
       .requests = 6,
       .teardownLast = true},
      {.name = "handshake_done_not_started",
       .moment = Moment::kHandshakeDone,
       .requests = 6,
       .teardownLast = true},
      {.name = "playing", .moment = Moment::kPlaying, .requests = 6, .teardownLast = true},
      {.name = "playing_refused_credentials", .moment = Moment::kPlaying, .tearDown = false, .requests = 5},
      {.name = "tearing_down",
       .moment = Moment::kPlaying,
       .again = Again::kWhileTearingDown,
       .requests = 6,
       .teardownLast = true},
      {.name = "closed",
       .moment = Moment::kPlaying,
       .again = Again::kOnceClosed,
       .requests = 6,
       .teardownLast = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open({}, 60);
    int closings = 0;
    session = std::make_shared<CameraSession>(
        cameraSettings("127.0.0.1", peer->port(), 60, options.user, options.password), &logger,
        io.get_executor(), [&closings] { ++closings; });
    std::optional<SessionOutcome> outcome;
    if (c.moment != Moment::kPlaying) {
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { outcome = co_await session->Prepare(); }, asio::detached);
    }
    if (c.moment == Moment::kAsked) {
      ASSERT_TRUE(runUntil(io, [&] { return peer->requests.size() == c.asked; }));
    } else if (c.moment == Moment::kHandshakeDone) {
      ASSERT_TRUE(runUntil(io, [&] { return outcome.has_value(); }));
      ASSERT_TRUE(outcome->Playing()) << outcome->line;
    } else if (c.moment == Moment::kPlaying) {
      ASSERT_NO_FATAL_FAILURE(play());
      EXPECT_TRUE(session->Playing());
    }
    session->Stop(c.tearDown);
    EXPECT_FALSE(session->Playing());
    if (c.again == Again::kWhileTearingDown) session->Stop();
    ASSERT_TRUE(runUntil(io, [&] { return closings == 1 && (c.moment == Moment::kPlaying || outcome); }));
    if (c.moment != Moment::kConnecting) {
      ASSERT_TRUE(runUntil(io, [&] { return peer->ended(); }));
    }
    if (c.again == Again::kOnceClosed) {
      session->Stop();
      io.restart();
      io.poll();
    }
    // A handshake cut short says so.
    if (outcome && c.moment != Moment::kHandshakeDone) {
      EXPECT_FALSE(outcome->Playing());
    }
    EXPECT_EQ(closings, 1);
    ASSERT_EQ(peer->requests.size(), c.requests);
    if (c.teardownLast) {
      EXPECT_EQ(peer->requests.back(), teardown(static_cast<int>(c.requests)));
    }
    EXPECT_EQ(peer->errors, std::vector<std::string>{});
  }
}

TEST_F(CameraSessionTest, CameraStopWithoutASessionDoesNothing) {
  camera.Init(cameraSettings("127.0.0.1", 9, 60, "admin", "secret"), &logger);
  camera.Stop();
  EXPECT_FALSE(camera.Playing());
  EXPECT_EQ(io.poll(), 0u);
}

// What the orderly stop of the process relies on: Playing() while a session plays, and Closed()
// only once the TEARDOWN queued behind a keep-alive in flight has gone and the connection closed.
TEST_F(CameraSessionTest, CameraClosedWaitsForTheTeardownBehindAKeepAlive) {
  open(congested());
  bool none = false;
  spawn([&] { return camera.Closed(); }, none);
  ASSERT_TRUE(runUntil(io, [&] { return none; }));  // no session yet
  EXPECT_FALSE(camera.Playing());

  camera.Run(sink);  // returns at once; the handshake runs on the loop
  EXPECT_FALSE(camera.Playing());
  ASSERT_TRUE(runUntil(io, [&] { return camera.Playing(); }));
  ASSERT_TRUE(testing::shrinkSendBuffer(peer->peer(), 4096));
  holdKeepAliveOpen(io, *peer);
  camera.Stop();
  EXPECT_FALSE(camera.Playing());
  bool allClosed = false;
  spawn([&] { return camera.Closed(); }, allClosed);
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
