// Stopping from outside: SIGTERM and SIGINT end the bridge in order, the camera's session torn
// down first, with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_test.hpp"

namespace vrqnd {
namespace {

using namespace peers;

// The name serves three ends: it prints the case, names the test instance, and is the text
// expected after "stopping on " in the log, so it has to be spelled as the bridge spells it.
struct Signal {
  int number;
  const char* name;
  friend void PrintTo(const Signal& s, std::ostream* os) { *os << s.name; }
};

class Stop : public testing::BridgeTest, public ::testing::WithParamInterface<Signal> {
 protected:
  // Exit status 0 is announced to the fixture before the signal is sent, so the process cannot end
  // while its exit is still unexpected. A failed ASSERT here leaves just this helper; the test
  // then fails at its own waitExit.
  void stopBridge() {
    expectExit(0);
    ASSERT_EQ(kill(bridge->pid(), GetParam().number), 0);
  }
  std::string stoppingLine() const { return std::string("stopping on ") + GetParam().name; }
};

TEST_P(Stop, WhileStreamingTearsTheSessionDownAndExitsZero) {
  CameraOptions options;
  options.stream.framesPerSecond = 1000;
  // Within the camera's session timeout: no line about it.
  start({.camera = options, .config = {.cameraKeepAlive = 20}});
  server->sendEvent("image");
  // A hundred frames at the server prove that the session streams end to end, so the signal finds
  // something to tear down.
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.rtpFrames >= 100; }));

  stopBridge();

  ASSERT_EQ(bridge->waitExit(testing::kWait), 0) << bridge->log();
  EXPECT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns == 1 && s.openConnections == 0; }));
  EXPECT_EQ(camera->stats().handshakes, 1u);
  // The whole list is compared, so one extra warning during the stop fails the test.
  EXPECT_EQ(bridge->messages(), (std::vector<std::string>{testing::kReadyLine, stoppingLine()}));
}

TEST_P(Stop, WithoutASessionSendsTheCameraNothing) {
  start();

  stopBridge();

  ASSERT_EQ(bridge->waitExit(testing::kWait), 0) << bridge->log();
  // The bridge goes to the camera when "image" asks for it; none was sent here, so even a bare
  // connection is wrong.
  EXPECT_EQ(camera->stats().connections, 0u);
  EXPECT_EQ(bridge->messages(), (std::vector<std::string>{testing::kReadyLine, stoppingLine()}));
}

TEST_P(Stop, DuringTheHandshakeIsNoCameraFailure) {
  CameraOptions options;
  options.script.silentHandshake = true;  // accepts, reads, never answers
  start({.camera = options});
  server->sendEvent("image");
  // The signal must fall between the request and its answer, so the test waits until the camera
  // has the request in hand.
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.requests.size() >= 1; }));

  stopBridge();

  ASSERT_EQ(bridge->waitExit(testing::kWait), 0) << bridge->log();
  EXPECT_TRUE(cameraSees([](const CameraStats& s) { return s.openConnections == 0; }));
  // No session id yet, so no TEARDOWN: the unanswered OPTIONS is all the camera got.
  ASSERT_EQ(camera->stats().requests.size(), 1u);
  EXPECT_TRUE(camera->stats().requests[0].starts_with("OPTIONS ")) << camera->stats().requests[0];
  EXPECT_EQ(bridge->messages(), (std::vector<std::string>{testing::kReadyLine, stoppingLine()}));
}

TEST_P(Stop, AfterCloseSendsNoSecondTeardown) {
  CameraOptions options;
  options.stream.framesPerSecond = 500;
  start({.camera = options});
  server->sendEvent("image");
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.rtpFrames >= 20; }));
  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns == 1 && s.openConnections == 0; }));
  barrier();

  stopBridge();

  ASSERT_EQ(bridge->waitExit(testing::kWait), 0) << bridge->log();
  // Both counts are taken after the exit and must still be one: the stop neither repeated the
  // TEARDOWN nor connected again to send it.
  EXPECT_EQ(camera->stats().teardowns, 1u);
  EXPECT_EQ(camera->stats().connections, 1u);
}

INSTANTIATE_TEST_SUITE_P(Signals, Stop,
                         ::testing::Values(Signal{SIGTERM, "SIGTERM"}, Signal{SIGINT, "SIGINT"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrqnd
