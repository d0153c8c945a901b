// The real process against a standards-conforming camera (digest per request after a 401,
// SDP controls, session timeout), and, when installed, against GStreamer's RTSP server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_test.hpp"

namespace vrqnd {
namespace {

using namespace std::chrono_literals;
using namespace peers;

using testing::kWait;

struct LoginCase {
  const char* name;
  CameraOptions options;
  int cameraKeepAlive;
  std::uint64_t keepAlives;  // keep-alives the camera must have accepted
  friend void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }
};

CameraOptions standards(auto setter) {
  CameraOptions o;
  o.dialect = peers::Dialect::kStandards;
  o.stream.framesPerSecond = 500;
  setter(o);
  return o;
}

class StandardsCamera : public testing::BridgeTest, public ::testing::WithParamInterface<LoginCase> {};

// "image" through a whole session to "close": every request the camera checks (own method
// and URI in each digest, nc rising, SETUP at the SDP's control, Session on keep-alives).
TEST_P(StandardsCamera, StreamsThroughAWholeSession) {
  start({.camera = GetParam().options, .config = {.cameraKeepAlive = GetParam().cameraKeepAlive}});
  server->sendEvent("image");
  const auto keepAlives = GetParam().keepAlives;
  ASSERT_TRUE(cameraSees([&](const CameraStats& s) {
    return s.keepAlives >= keepAlives && s.framesSent > 50;
  })) << bridge->log();
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.rtpFrames > 50; }));
  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns == 1 && s.openConnections == 0; }))
      << bridge->log();
  EXPECT_EQ(camera->stats().idleClosed, 0u);
  EXPECT_EQ(server->stats().gaps, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Logins, StandardsCamera,
    ::testing::Values(
        LoginCase{"md5_qop_auth", standards([](CameraOptions&) {}), 1, 2},
        LoginCase{"md5_without_qop", standards([](CameraOptions& o) { o.digest.qop = false; }), 1, 2},
        LoginCase{"md5_sess", standards([](CameraOptions& o) { o.digest.algorithm = "MD5-sess"; }), 1, 2},
        LoginCase{"sha_256", standards([](CameraOptions& o) { o.digest.algorithm = "SHA-256"; }), 1, 2},
        LoginCase{"sha_256_sess", standards([](CameraOptions& o) { o.digest.algorithm = "SHA-256-sess"; }), 1,
                  2},
        LoginCase{"basic_only", standards([](CameraOptions& o) { o.digest.basicOnly = true; }), 1, 2},
        LoginCase{"digest_preferred_over_basic",
                  standards([](CameraOptions& o) { o.digest.basicToo = true; }), 1, 2},
        LoginCase{"stale_nonce_on_a_keep_alive",
                  standards([](CameraOptions& o) { o.standards.staleOnKeepAlive = 2; }), 1, 4},
        LoginCase{"alphanumeric_session_id",
                  standards([](CameraOptions& o) { o.sessionId = "8.bIcS0nHxR4djWY"; }), 1, 2},
        LoginCase{"other_track_control",
                  standards([](CameraOptions& o) { o.standards.trackControl = "track1"; }), 1, 2},
        // The configured interval (60 s) is longer than the session's 2 s: the bridge keeps
        // the session alive every second, or the camera closes it.
        LoginCase{"session_timeout_shorter_than_the_interval",
                  standards([](CameraOptions& o) { o.standards.sessionTimeout = 2; }), 60, 3}),
    [](const auto& info) { return std::string(info.param.name); });

using StandardsTimeout = testing::BridgeTest;

TEST_F(StandardsTimeout, KeepAliveFollowsTheSessionTimeoutWithOneLine) {
  start({.camera = standards([](CameraOptions& o) { o.standards.sessionTimeout = 2; })});
  server->sendEvent("image");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.keepAlives >= 2; }));
  EXPECT_EQ(bridge->countInLog("camera session times out after 2s: keep-alive every 1000ms"), 1)
      << bridge->log();
}

using StandardsRefusal = testing::BridgeTest;

TEST_F(StandardsRefusal, WrongPasswordEndsWithTheStatus) {
  start({.camera = standards([](CameraOptions& o) { o.password = "not-what-the-bridge-has"; })});
  expectExit(1);
  server->sendEvent("image");
  ASSERT_TRUE(bridge->waitExit(kWait).has_value());
  EXPECT_NE(bridge->log().find("[VR-QND] camera refused DESCRIBE: RTSP/1.0 401"), std::string::npos)
      << bridge->log();
  expectCameraErrors();
  const auto errors = camera->stats().errors;
  ASSERT_FALSE(errors.empty());
  for (const auto& e : errors) EXPECT_NE(e.find("wrong response"), std::string::npos) << e;
}

// Against GStreamer's RTSP server (H.264 test video, digest login, its own track control):
// the RTP packets that reach the server have no gaps and decode to pictures. Needs
// scripts/install-interop-deps. Over rtsps the server speaks TLS with a self-signed certificate
// the bridge pins by its fingerprint.
class Interop : public ::testing::TestWithParam<const char*> {};

TEST_P(Interop, GStreamerRtspServer) {
  if (std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"GstRtspServer\", \"1.0\")' "
                  ">/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "GStreamer's RTSP server is not installed (scripts/install-interop-deps)";
  }
  const std::string script = std::string(VRQND_SOURCE_DIR) + "/tests/interop/bridge_vs_gstreamer.sh";
  const std::string build = std::filesystem::path(VRQND_BINARY).parent_path().string();
  EXPECT_EQ(std::system((script + " " + build + " 6 " + GetParam()).c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Schemes, Interop, ::testing::Values("rtsp", "rtsps"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vrqnd
