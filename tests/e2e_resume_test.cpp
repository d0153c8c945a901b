// A camera session that ends by itself is resumed while forwarding is on: the real process
// between a fake camera that fails in the ways real ones do and a fake server.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "camera/resume.hpp"
#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_test.hpp"

namespace vrqnd {
namespace {

using namespace std::chrono_literals;
using namespace peers;

using testing::kWait;

// Every session starts its RTP sequence at 0, so the server's record splits into one run per
// session; within a run each frame must follow the one before, none repeated, none behind.
CameraOptions countingFromZero(double framesPerSecond = 500) {
  CameraOptions o;
  o.stream.framesPerSecond = framesPerSecond;
  o.stream.firstSequence = 0;
  return o;
}

// The runs of consecutive sequence numbers, each starting at 0. Fails the test on anything
// else: a repeated or older frame, or a run that does not start at 0.
std::vector<std::size_t> sessionRuns(const std::vector<std::uint16_t>& seqs) {
  std::vector<std::size_t> runs;
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (seqs[i] == 0) {
      runs.push_back(1);
      continue;
    }
    if (runs.empty() || seqs[i] <= seqs[i - 1]) {
      ADD_FAILURE() << "frame " << i << " with sequence " << seqs[i] << " after " << (i ? seqs[i - 1] : -1);
      return runs;
    }
    ++runs.back();
  }
  return runs;
}

class Resume : public testing::BridgeTest {
 protected:
  void start(CameraOptions options) {
    BridgeTest::start({.camera = options, .server = {.keepImages = true}});
  }

  void TearDown() override {
    if (camera) {
      EXPECT_LE(camera->stats().maxOpenConnections, 1);
    }
    if (server) {
      // Each session is a source of its own: within one, nothing missing, repeated or behind.
      const ServerStats s = server->stats();
      EXPECT_EQ(s.gaps, 0u);
      EXPECT_EQ(s.reorders, 0u);
    }
    BridgeTest::TearDown();
  }
};

TEST_F(Resume, CameraClosingMidStreamIsResumedWithoutACommand) {
  CameraOptions options = countingFromZero();
  options.stream.closeMidFrameAfter = 150;  // every session: 150 frames, half a frame, then the close
  start(options);
  server->sendEvent("image");
  // The strict camera checks every byte of each new handshake, CSeq 1 first.
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.handshakes >= 3; })) << bridge->log();
  ASSERT_TRUE(testing::eventually(
      [&] { return bridge->countInLog("camera session resumed after 1 attempt") >= 2; }, kWait))
      << bridge->log();
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.images >= 300; }));
  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.openConnections == 0; }));
  barrier();

  const auto runs = sessionRuns(server->stats().rtpSeqs);
  ASSERT_GE(runs.size(), 2u);
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) EXPECT_EQ(runs[i], 150u) << "session " << i;
  EXPECT_GE(bridge->countInLog("camera connection lost:"), 2);
}

// A camera that drops every session right after PLAY: each such session counts as a failed
// attempt, so the bridge asks again after longer and longer waits, not every second for ever.
TEST_F(Resume, CameraDroppingEverySessionRightAfterPlayIsAskedLessAndLessOften) {
  CameraOptions options = countingFromZero();
  options.stream.framesWithPlayAnswer = true;  // one frame with each PLAY answer, then the close
  options.stream.closeAfterPlay = true;
  start(options);
  server->sendEvent("image");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.accepted.size() >= 4; })) << bridge->log();
  ASSERT_TRUE(testing::eventually(
      [&] { return bridge->countInLog("camera session resumed after 1 attempt") >= 3; }, kWait))
      << bridge->log();
  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.openConnections == 0; }));
  barrier();

  // The waits are the backoff's steps, each no shorter than its step less the jitter: 0.8 s
  // after the first loss, 1.6 s after the next, 3.2 s after the third.
  const auto accepted = camera->stats().accepted;
  for (unsigned i = 0; i + 1 < 4; ++i) {
    EXPECT_GE(accepted[i + 1] - accepted[i], resumeDelay(i, -1.0)) << "wait " << i;
  }
  const auto runs = sessionRuns(server->stats().rtpSeqs);
  EXPECT_GE(runs.size(), 4u);
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1u) << "session " << i;
  EXPECT_GE(bridge->countInLog("camera connection lost:"), 3);
}

TEST_F(Resume, CameraRebootingIsResumedOnceItAcceptsAgain) {
  start(countingFromZero());
  server->sendEvent("image");
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.images >= 100; }));

  stopCamera();  // the camera goes away: connection closed, port refusing
  ASSERT_TRUE(bridge->waitForLog("camera session not resumed: camera connect failed; next attempt in", kWait))
      << bridge->log();
  std::this_thread::sleep_for(2s);
  restartCamera(countingFromZero());
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.handshakes == 1; })) << bridge->log();
  const auto before = server->stats().images;
  ASSERT_TRUE(serverSees([&](const ServerStats& s) { return s.images >= before + 100; }));
  barrier();

  EXPECT_EQ(sessionRuns(server->stats().rtpSeqs).size(), 2u);
  EXPECT_EQ(server->stats().sources, 2u);
  EXPECT_EQ(bridge->countInLog("camera session resumed after"), 1);
  // The same reason is said once, however many attempts failed with it.
  EXPECT_EQ(bridge->countInLog("camera session not resumed: camera connect failed"), 1);
}

TEST_F(Resume, StalledCameraIsTornDownAndResumed) {
  CameraOptions options = countingFromZero();
  options.stream.framesPerSession = 200;  // then silence, with the connection open
  start(options);
  server->sendEvent("image");
  ASSERT_TRUE(bridge->waitForLog("camera stream stalled: no media for 10s", kWait)) << bridge->log();
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns >= 1 && s.handshakes >= 2; }))
      << bridge->log();
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.images >= 400; }));
  server->sendEvent("close");
  barrier();

  const auto runs = sessionRuns(server->stats().rtpSeqs);
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[0], 200u);
  EXPECT_EQ(runs[1], 200u);
}

TEST_F(Resume, CloseDuringTheWaitEndsResuming) {
  start(countingFromZero());
  server->sendEvent("image");
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.images >= 50; }));
  stopCamera();
  ASSERT_TRUE(bridge->waitForLog("camera session not resumed", kWait)) << bridge->log();
  server->sendEvent("close");
  barrier();
  restartCamera(countingFromZero());
  // Longer than any wait the failed attempt announced (2 s and 20 % jitter) and the next one.
  std::this_thread::sleep_for(8s);
  EXPECT_EQ(camera->stats().connections, 0u) << bridge->log();
  // "image" still works as before.
  server->sendEvent("image");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.handshakes == 1; })) << bridge->log();
}

TEST_F(Resume, CloseDuringAnAttemptEndsItAtOnce) {
  start(countingFromZero());
  server->sendEvent("image");
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.images >= 50; }));
  CameraOptions silent = countingFromZero();
  silent.script.silentHandshake = true;  // takes the connection and never answers
  stopCamera();
  restartCamera(silent);
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.connections == 1 && s.openConnections == 1; }));
  server->sendEvent("close");
  // Well inside the handshake's 10 s time limit: the close, not the limit, ended it.
  ASSERT_TRUE(camera->waitFor([](const CameraStats& s) { return s.openConnections == 0; }, 5s))
      << bridge->log();
  // No session id yet, so nothing to tear down: the unanswered OPTIONS (if it went before the
  // close) is all the camera got, and it checked that request byte for byte.
  const auto requests = camera->stats().requests;
  ASSERT_LE(requests.size(), 1u);
  for (const auto& request : requests) EXPECT_TRUE(request.starts_with("OPTIONS ")) << request;
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(camera->stats().connections, 1u);
  EXPECT_EQ(bridge->countInLog("camera session not resumed"), 0) << bridge->log();
}

}  // namespace
}  // namespace vrqnd
