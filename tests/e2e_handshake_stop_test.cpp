// Commands during a slow camera's handshake, and the camera's session at a fatal end: the real
// process between a fake camera that answers late and the fake server, all on 127.0.0.1.
//
// Nothing here times the bridge: the fake camera holds an answer back for far longer than any
// wait of the test, so that what the bridge did before the camera answered shows in the order
// of what the camera saw (its answers written when each request came).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_test.hpp"

namespace vrqnd {
namespace {

using namespace std::chrono_literals;
using namespace peers;
using testing::kReadyLine;
using testing::kWait;

// Longer than the whole test may take: an answer held back this long is never written.
constexpr auto kNever = std::chrono::minutes(30);

// The original camera, strict, holding back every handshake answer from request `slowFrom` on.
CameraOptions slowCamera(std::uint64_t slowFrom, std::chrono::milliseconds delay = kNever) {
  CameraOptions o;
  o.answerDelay = delay;
  o.slowFrom = slowFrom;
  o.sessionSuffix = ";timeout=120";  // beyond the keep-alive interval: no line about it
  o.stream.framesPerSecond = 500;
  return o;
}

std::string method(const std::string& request) { return request.substr(0, request.find(' ')); }

class SlowCamera : public testing::BridgeTest {
 protected:
  // "image", then waits until the camera has request `n` of the handshake.
  void imageUntilRequest(std::size_t n) {
    server->sendEvent("image");
    ASSERT_TRUE(cameraSees([&](const CameraStats& s) { return s.requests.size() == n; })) << bridge->log();
  }
};

// ---- "close" while the camera has not answered a step of the handshake ----------------------

struct Step {
  const char* name;
  std::uint64_t request;  // the request the camera does not answer (1: the first OPTIONS)
  bool sessionGiven;      // SETUP has been answered: the camera knows the session
  friend void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }
};

class CloseDuringHandshake : public SlowCamera, public ::testing::WithParamInterface<Step> {};

TEST_P(CloseDuringHandshake, EndsItAtOnceTearingDownOnlyAGivenSession) {
  const Step step = GetParam();
  start({.camera = slowCamera(step.request)});
  imageUntilRequest(step.request);

  const auto closing = std::chrono::steady_clock::now();
  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.connections == 1 && s.openConnections == 0; }))
      << bridge->log();
  const auto closedAfter = std::chrono::steady_clock::now() - closing;
  // Not asserted (timing is for benchmarks): "close" to the camera's end of the connection.
  RecordProperty(
      "close_to_closed_us",
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(closedAfter).count()));

  const CameraStats s = camera->stats();
  // The answer held back was never written: the close did not wait for the camera.
  EXPECT_EQ(s.answers, step.request - 1);
  ASSERT_EQ(s.requests.size(), step.request + (step.sessionGiven ? 1 : 0));
  if (step.sessionGiven) {
    // The TEARDOWN came while PLAY was unanswered; the camera checked it byte for byte.
    EXPECT_EQ(method(s.requests.back()), "TEARDOWN");
    EXPECT_EQ(s.answersAtRequest.back(), step.request - 1);
    EXPECT_EQ(s.teardowns, 1u);
  } else {
    EXPECT_EQ(s.teardowns, 0u);  // no session to name
  }
  EXPECT_EQ(s.handshakes, 0u);

  // The bridge goes on: the link answers, no frame came, and an abandoned handshake is no failure.
  barrier();
  EXPECT_EQ(server->stats().images, 0u);
  EXPECT_EQ(bridge->messages(), std::vector<std::string>{kReadyLine});
}

INSTANTIATE_TEST_SUITE_P(Steps, CloseDuringHandshake,
                         ::testing::Values(Step{"options", 1, false}, Step{"authorized_options", 2, false},
                                           Step{"describe", 3, false}, Step{"setup", 4, false},
                                           Step{"play", 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The case: every answer comes late, "close" comes behind "image", and the commands
// behind the "close" take effect too: the next "image" runs a handshake of its own.
TEST_F(SlowCamera, CommandsBehindACloseTakeEffectWithoutWaitingForTheCamera) {
  start({.camera = slowCamera(1, 300ms)});
  imageUntilRequest(1);
  server->send("==EVENT:close====END====EVENT:image====END==");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.handshakes == 1; })) << bridge->log();
  ASSERT_TRUE(serverSees([](const ServerStats& st) { return st.rtpFrames >= 20; }));

  const CameraStats s = camera->stats();
  EXPECT_EQ(s.connections, 2u);
  // The first connection got its OPTIONS, then the close before the camera answered it.
  EXPECT_EQ(s.answersAtRequest.at(1), 0u) << "the second handshake began before the first answer";
  EXPECT_EQ(s.teardowns, 0u);
}

// ---- "image" while a handshake runs ---------------------------------------------------------

TEST_F(SlowCamera, ImageDuringTheHandshakeKeepsIt) {
  start({.camera = slowCamera(1, 200ms)});
  imageUntilRequest(1);
  server->sendEvent("image");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.requests.size() == 3; }));
  server->sendEvent("image");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.handshakes == 1; })) << bridge->log();
  ASSERT_TRUE(serverSees([](const ServerStats& st) { return st.rtpFrames >= 20; }));
  barrier();

  // One connection, one handshake of five requests in order (the camera checked each), no restart.
  const CameraStats s = camera->stats();
  EXPECT_EQ(s.connections, 1u);
  EXPECT_EQ(s.handshakes, 1u);
  ASSERT_GE(s.requests.size(), 5u);
  const std::vector<std::string> methods = {method(s.requests[0]), method(s.requests[1]),
                                            method(s.requests[2]), method(s.requests[3]),
                                            method(s.requests[4])};
  EXPECT_EQ(methods, (std::vector<std::string>{"OPTIONS", "OPTIONS", "DESCRIBE", "SETUP", "PLAY"}));
  EXPECT_EQ(server->stats().gaps, 0u);
}

// ---- the server link while the camera is slow -----------------------------------------------

TEST_F(SlowCamera, ServerEventsAreHandledWhileTheCameraHasNotAnswered) {
  start({.camera = slowCamera(1), .config = {.cameraId = "cam-slow"}});
  imageUntilRequest(1);
  server->sendEvent("pon");
  server->sendEvent("hello", "data");
  server->sendEvent("camera-id");
  ASSERT_TRUE(serverSees([](const ServerStats& st) { return st.cameraIds == 1; })) << bridge->log();
  ASSERT_TRUE(bridge->waitForLog("unrecognized event: hello, with data: data", kWait)) << bridge->log();

  EXPECT_EQ(camera->stats().answers, 0u) << "answered only once the camera had";
  const auto events = server->stats().events;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "cam-slow");

  server->sendEvent("close");
  EXPECT_TRUE(cameraSees([](const CameraStats& s) { return s.openConnections == 0; }));
}

// ---- a fatal end while the camera's session is up -------------------------------------------

struct FatalEnd {
  const char* name;
  CameraOptions camera;
  // Brings the session to where the link is to fail, then fails it.
  void (*fail)(FakeServer& server, FakeCamera& camera);
  const char* line;  // the fatal line, the last one
  friend void PrintTo(const FatalEnd& f, std::ostream* os) { *os << f.name; }
};

CameraOptions streaming(std::uint64_t framesPerSession, double framesPerSecond = 500) {
  CameraOptions o;
  o.stream.framesPerSecond = framesPerSecond;
  o.stream.framesPerSession = framesPerSession;
  return o;
}

bool waitFor(const FakeCamera& camera, auto pred) { return camera.waitFor(pred, kWait); }
bool waitFor(const FakeServer& server, auto pred) { return server.waitFor(pred, kWait); }

class FatalEndTest : public testing::BridgeTest, public ::testing::WithParamInterface<FatalEnd> {};

TEST_P(FatalEndTest, TearsTheSessionDownWithTheFatalLineLast) {
  const FatalEnd& c = GetParam();
  start({.camera = c.camera});
  expectExit(1);
  server->sendEvent("image");
  c.fail(*server, *camera);

  ASSERT_EQ(bridge->waitExit(kWait), 1) << bridge->log();
  const CameraStats s = camera->stats();
  // The TEARDOWN went (the camera checked it byte for byte), and then the connection closed.
  EXPECT_EQ(s.teardowns, 1u);
  ASSERT_FALSE(s.requests.empty());
  EXPECT_EQ(method(s.requests.back()), "TEARDOWN");
  EXPECT_TRUE(waitFor(*camera, [](const CameraStats& st) { return st.openConnections == 0; }));
  // The line is as before, written where the link found the failure, and nothing follows it.
  const std::vector<std::string> messages = bridge->messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), c.line) << bridge->log();
  EXPECT_EQ(bridge->countInLog(c.line), 1);
  EXPECT_EQ(bridge->countInLog(std::string(" server.cpp:")), 1) << bridge->log();
}

// The bridge reads no more of the camera: its queue is full behind a write that waits. The
// camera's writes stop once the buffers between them are full too; until then the bridge may
// still be writing (a slow machine, an emulated bridge), and a reset would meet that write or
// the reader, whichever comes first.
void untilTheCameraIsHeldBack(FakeCamera& camera) {
  std::uint64_t last = 0;
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t sent = camera.stats().bytesSent;
    if (sent > 8u << 20 && sent == last) return;
    last = sent;
    std::this_thread::sleep_for(100ms);
  }
  FAIL() << "the camera was never held back; it sent " << last << " bytes";
}

// The camera has sent its frames and is quiet: only the link's reader can find its failure.
void whileQuiet(FakeServer& server) {
  ASSERT_TRUE(waitFor(server, [](const ServerStats& s) { return s.rtpFrames == 20; }));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FatalEndTest,
    ::testing::Values(FatalEnd{"server_closes", streaming(20),
                               [](FakeServer& server, FakeCamera&) {
                                 whileQuiet(server);
                                 server.closeClient();
                               },
                               "server data receive errorEnd of file"},
                      FatalEnd{"server_resets", streaming(20),
                               [](FakeServer& server, FakeCamera&) {
                                 whileQuiet(server);
                                 server.resetClient();
                               },
                               "server data receive errorConnection reset by peer"},
                      // The server stops reading until the bridge's writes wait, then resets: the waiting
                      // write is what fails.
                      FatalEnd{"write_fails", streaming(0, 0),
                               [](FakeServer& server, FakeCamera& camera) {
                                 server.setReading(false);
                                 untilTheCameraIsHeldBack(camera);
                                 server.resetClient();
                               },
                               "Failed to emit on event: image."},
                      // Still in the handshake, the session id given and PLAY not answered.
                      FatalEnd{"server_closes_during_the_handshake", slowCamera(5),
                               [](FakeServer& server, FakeCamera& camera) {
                                 ASSERT_TRUE(waitFor(
                                     camera, [](const CameraStats& s) { return s.requests.size() == 5; }));
                                 server.closeClient();
                               },
                               "server data receive errorEnd of file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrqnd
