// The real process between a fake camera and a fake upstream server, both on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_test.hpp"

namespace vrqnd {
namespace {

using namespace std::chrono_literals;
using namespace peers;

using testing::kWait;

using Bridge = testing::BridgeTest;

TEST_F(Bridge, ImageStreamsFramesByteExactInOrderUntilClose) {
  CameraOptions options;
  options.stream.framesPerSecond = 2000;
  options.stream.rtcpEvery = 10;
  options.stream.framesWithPlayAnswer = true;
  start({.camera = options, .server = {.keepImages = true}});

  server->sendEvent("image");
  // Waiting for 500 frames at one RTCP frame in every 10 leaves ample room for the RTCP check
  // below.
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.rtpFrames >= 500; }));
  server->sendEvent("close");
  // Both conditions matter: the teardown shows the session was ended properly, and the closed
  // connection that the camera can add no more to the counts compared below.
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns == 1 && s.openConnections == 0; }));
  barrier();

  const ServerStats got = server->stats();
  EXPECT_TRUE(testing::streamIntact(got));
  EXPECT_GT(got.rtcpFrames, 0u);
  // An upper bound, not an equality: frames the camera had already sent may still have been under
  // way when the close ended the session.
  EXPECT_LE(got.images, camera->stats().framesSent);
  // No frame after "close".
  barrier();
  EXPECT_EQ(server->stats().images, got.images);
  EXPECT_TRUE(bridge->running());
}

TEST_F(Bridge, ImageAgainAfterCloseIsAFreshHandshake) {
  CameraOptions options;
  options.stream.framesPerSecond = 500;
  start({.camera = options});
  // The camera's counts run on across rounds, so after round 2 it must show two handshakes and two
  // teardowns in all.
  for (int round = 1; round <= 3; ++round) {
    server->sendEvent("image");
    ASSERT_TRUE(
        cameraSees([&](const CameraStats& s) { return s.handshakes == static_cast<unsigned>(round); }));
    // The image count is a running total as well, so each round needs its own starting point. If
    // round 1 ended at 30 images, a fixed "more than 20" would pass in round 2 before a single new
    // frame had come.
    const auto before = server->stats().images;
    ASSERT_TRUE(serverSees([&](const ServerStats& s) { return s.images > before + 20; }));
    server->sendEvent("close");
    ASSERT_TRUE(cameraSees([&](const CameraStats& s) {
      return s.teardowns == static_cast<unsigned>(round) && s.openConnections == 0;
    }));
  }
  // The fake camera checks every request byte for byte, CSeq 1 first on each connection.
  EXPECT_EQ(camera->stats().connections, 3u);
  // Together with the three connections above, this shows they followed one another. The wait for
  // no open connections before the next "image" is what lets the test demand it.
  EXPECT_EQ(camera->stats().maxOpenConnections, 1);
}

TEST_F(Bridge, ImageWhileStreamingKeepsTheSession) {
  CameraOptions options;
  options.stream.framesPerSecond = 500;
  start({.camera = options});
  server->sendEvent("image");
  // The session has to be streaming before the repeated events are sent, otherwise they would meet
  // a handshake instead.
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.images > 10; }));
  server->sendEvent("image");
  server->sendEvent("image");
  barrier();
  // Taken after the barrier that follows the repeated events, so that the ten further images show
  // the stream going on after them.
  const auto before = server->stats().images;
  ASSERT_TRUE(serverSees([&](const ServerStats& s) { return s.images > before + 10; }));
  EXPECT_EQ(camera->stats().connections, 1u);
  EXPECT_EQ(camera->stats().handshakes, 1u);
}

TEST_F(Bridge, FramesAreNotForwardedBeforeImage) {
  start();
  barrier();
  barrier();
  EXPECT_EQ(server->stats().images, 0u);
  // Stricter than the image count: without an "image" the camera is not even connected to.
  EXPECT_EQ(camera->stats().connections, 0u);
}

TEST_F(Bridge, CloseWithoutSessionSendsNothing) {
  start();
  server->sendEvent("close");
  barrier();
  EXPECT_EQ(camera->stats().connections, 0u);
  EXPECT_TRUE(bridge->running());
}

TEST_F(Bridge, ImageAndCloseInOneWriteLeaveTheCameraTornDown) {
  CameraOptions options;
  options.stream.framesPerSecond = 1000;
  start({.camera = options});
  // Both events go out in a single send. Two separate sends could let the handshake get further
  // before the "close" is read.
  server->send("==EVENT:image====END====EVENT:close====END==");
  barrier();
  // The "close" ended the handshake at once, before the camera gave it a session: it has none
  // to tear down, and no connection stays open.
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.openConnections == 0; }));
  // No open connections is also true before the first one is made, so the counts are read only
  // after one more barrier.
  barrier();
  EXPECT_EQ(server->stats().images, 0u);
  EXPECT_EQ(camera->stats().handshakes, 0u);
  EXPECT_EQ(camera->stats().teardowns, 0u);
  // "image" still starts a session as before.
  server->sendEvent("image");
  EXPECT_TRUE(serverSees([](const ServerStats& s) { return s.images >= 20; }));
}

TEST_F(Bridge, CameraKeepAliveIsAuthorizedOptionsAnsweredAmongFrames) {
  CameraOptions options;
  options.stream.framesPerSecond = 200;
  start({.camera = options, .config = {.cameraKeepAlive = 1}});
  server->sendEvent("image");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.keepAlives >= 3; }));
  // Each answer among the frames is skipped whole: one count line each.
  ASSERT_TRUE(bridge->waitForLog("get rid of: ", kWait));
  // Skipping an answer must end exactly where the next frame starts; taking frame bytes along with
  // it would show up here as a gap.
  EXPECT_EQ(server->stats().gaps, 0u);
  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns == 1; }));
}

TEST_F(Bridge, CameraDroppingMidFrameLeavesTheBridgeRunning) {
  CameraOptions options;
  options.stream.framesPerSecond = 1000;
  options.stream.closeMidFrameAfter = 100;
  start({.camera = options, .server = {.keepImages = true}});
  server->sendEvent("image");
  ASSERT_TRUE(bridge->waitForLog("camera connection lost:", kWait)) << bridge->log();
  barrier();
  // Exactly 100, not merely at least: the camera sends 100 whole frames before it breaks off, and
  // none of them may be lost with the connection.
  EXPECT_EQ(server->stats().images, 100u);  // the half frame is not delivered
  EXPECT_TRUE(bridge->running());
  // "uploading" is still on, and the next "image" starts a new session.
  server->sendEvent("image");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.handshakes == 2; }));
  // The total includes the 100 frames of the first session, so at least 50 must come from the
  // second.
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.images >= 150; }));
}

TEST_F(Bridge, GarbageBetweenFramesIsSkippedAndFramesStayIntact) {
  CameraOptions options;
  options.stream.framesPerSecond = 2000;
  options.stream.garbageEvery = 50;
  options.stream.garbageBytes = 1000;
  start({.camera = options});
  server->sendEvent("image");
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.rtpFrames >= 400; }));
  // The logged count is four less than the 1000 garbage bytes put in. The newline is part of the
  // search so that a longer number beginning with 996 does not match. With garbage every 50
  // frames, 400 frames span about eight such runs, of which one logged this way is enough.
  EXPECT_GE(bridge->countInLog("get rid of: 996\n"), 1);
  EXPECT_EQ(server->stats().gaps, 0u);
}

TEST_F(Bridge, HandshakeAnswersSplitAcrossReadsAreReadWhole) {
  CameraOptions options;
  options.stream.framesPerSecond = 500;
  options.splitAnswers = true;
  start({.camera = options});
  server->sendEvent("image");
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.images >= 20; }));
  // Nothing may be skipped here: a piece of a split answer taken for stray bytes would leave such
  // a line in the log.
  EXPECT_EQ(bridge->countInLog("get rid of"), 0);
}

TEST_F(Bridge, StalledServerKeepsMemoryBoundedAndCloseStillWorks) {
  CameraOptions options;
  options.stream.payloadSize = 8192;
  start({.camera = options});
  // Reading stops before "image", so the server takes in nothing while the camera streams.
  server->setReading(false);
  server->sendEvent("image");
  // The camera sends as fast as it may; the bridge must push back rather than buffer.
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.bytesSent > 8u * 1024 * 1024; }));
  // The 8 MiB seen above are 1024 payloads of 8192 bytes. The pause gives a bridge that kept
  // buffering the time to grow past the limit, and the peak is checked so that memory freed again
  // still counts.
  std::this_thread::sleep_for(2s);
  EXPECT_LT(peakMemoryKiB(), 16 * 1024) << "peak RSS in KiB";
  // Sent while the server is still not reading: the event must get through although forwarding is
  // blocked.
  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns == 1; }));
  server->setReading(true);
  barrier();
  EXPECT_EQ(server->stats().gaps, 0u);
  EXPECT_TRUE(bridge->running());
}

// Pictures in bursts, key frames larger than the connection to the server holds: every packet
// arrives whole and in order, also while and after the server stops reading for a while.
TEST_F(Bridge, VideoPicturesArriveWholeAndInOrderAlsoAcrossAStalledServer) {
  CameraOptions options;
  options.stream.picturesPerSecond = 30;
  options.stream.bitrate = 16e6;  // key frames of about 430 KB
  // A key frame is more than six times this receive buffer, so one cannot be handed over in a
  // single piece even when the server reads steadily.
  start({.camera = options, .server = {.receiveBufferBytes = 64 * 1024}});
  server->sendEvent("image");
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.pictures >= 40; }));
  // Longer than the connection's buffers and the forwarding cap hold: writes are cut short.
  server->setReading(false);
  // At 16 Mbit/s, three seconds of video come to about 6 MB.
  std::this_thread::sleep_for(3s);
  server->setReading(true);
  const auto before = server->stats().pictures;
  // Forty pictures take over a second at 30 per second, so the check covers the stream running on
  // after the stall.
  ASSERT_TRUE(serverSees([&](const ServerStats& s) { return s.pictures >= before + 40; }));
  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns == 1; }));
  barrier();

  const ServerStats got = server->stats();
  const CameraStats sent = camera->stats();
  EXPECT_EQ(got.gaps, 0u);
  EXPECT_EQ(got.reorders, 0u);
  EXPECT_EQ(got.corrupt, 0u);
  EXPECT_EQ(got.strayBytes, 0u);
  EXPECT_GT(got.rtcpFrames, 0u);
  EXPECT_LE(got.pictures, sent.picturesSent);
  EXPECT_LE(got.images, sent.framesSent);
  EXPECT_EQ(got.pictureDelaysNs.size(), got.pictures);
  EXPECT_TRUE(bridge->running());
}

// One row of the failure table. The name becomes the test's suffix, so it must be unique and hold
// only letters, digits and underscores. The line is given without the log prefix and newline,
// which the test adds. GoogleTest finds PrintTo by argument lookup and prints the name instead of
// the struct's raw bytes.
struct FatalCase {
  const char* name;
  CameraOptions options;
  const char* line;
  friend void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }
};

// Lets a table row state only what differs from the default options, as one expression. The setter
// must take its argument by reference, or its changes are lost with the copy.
CameraOptions with(auto setter) {
  CameraOptions o;
  setter(o);
  return o;
}

class HandshakeFailure : public testing::BridgeTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(HandshakeFailure, EndsTheProcessWithItsLine) {
  start({.camera = GetParam().options});
  // Announced before the event that triggers the failure, as the process may exit at any moment
  // after it.
  expectExit(1);
  server->sendEvent("image");
  ASSERT_TRUE(bridge->waitExit(kWait).has_value());
  // Prefix and newline make this a match up to the line's end. The 403 row therefore also fails if
  // the hint about RTP over TCP, which belongs to the 461 rows, is appended to its line.
  EXPECT_NE(bridge->log().find(std::string("[VR-QND] ") + GetParam().line + "\n"), std::string::npos)
      << bridge->log();
}

// The CSeq values in the scripted answers follow the handshake's order: 1 for the first request, 4
// for SETUP, 5 for PLAY. Adding or removing a handshake request shifts them.
INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeFailure,
    ::testing::Values(FatalCase{"refused_without_a_challenge", with([](CameraOptions& o) {
                                  o.script.challengeOverride = "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n\r\n";
                                }),
                                "realm and nonce not matched"},
                      FatalCase{"no_session", with([](CameraOptions& o) {
                                  // A 200 status alone does not make a SETUP succeed: this answer
                                  // has no Session header.
                                  o.script.setupAnswerOverride = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n";
                                }),
                                "session not matched"},
                      FatalCase{"setup_refused_for_its_transport", with([](CameraOptions& o) {
                                  // The status text is expected back as the camera wrote it, with
                                  // a small "transport" here and a capital one in the next row.
                                  o.script.setupAnswerOverride =
                                      "RTSP/1.0 461 Unsupported transport\r\nCSeq: 4\r\n\r\n";
                                }),
                                "camera refused SETUP: RTSP/1.0 461 Unsupported transport; the camera offers "
                                "no RTP over TCP"},
                      FatalCase{"setup_refused_by_a_camera_offering_udp_only", with([](CameraOptions& o) {
                                  o.dialect = Dialect::kStandards;
                                  o.standards.udpOnly = true;
                                }),
                                "camera refused SETUP: RTSP/1.0 461 Unsupported Transport; the camera offers "
                                "no RTP over TCP"},
                      FatalCase{"setup_refused_with_a_session_id", with([](CameraOptions& o) {
                                  // The status decides, not the Session header: an id sent with a
                                  // refusal must not let the handshake go on to PLAY.
                                  o.script.setupAnswerOverride =
                                      "RTSP/1.0 403 Forbidden\r\nCSeq: 4\r\nSession: 12345678\r\n\r\n";
                                }),
                                "camera refused SETUP: RTSP/1.0 403 Forbidden"},
                      FatalCase{"play_refused", with([](CameraOptions& o) {
                                  o.script.playAnswerOverride =
                                      "RTSP/1.0 454 Session Not Found\r\nCSeq: 5\r\n\r\n";
                                }),
                                "PLAY failed"},
                      FatalCase{"silent_camera",
                                with([](CameraOptions& o) { o.script.silentHandshake = true; }),
                                "camera message receive failed"}),
    [](const auto& info) { return std::string(info.param.name); });

using CameraConnect = testing::BridgeTest;

TEST_F(CameraConnect, RefusedConnectIsFatal) {
  start({.camera = std::nullopt});
  expectExit(1);
  server->sendEvent("image");
  ASSERT_TRUE(bridge->waitExit(kWait).has_value());
  EXPECT_NE(bridge->log().find("[VR-QND] camera connect failed\n"), std::string::npos) << bridge->log();
}

}  // namespace
}  // namespace vrqnd
