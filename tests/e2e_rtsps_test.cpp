// The camera over TLS (rtsps://): the real process, a real TLS terminator (stunnel4) in front of
// the fake camera, certificates made by the test; all on 127.0.0.1.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_test.hpp"
#include "support/pki.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"
#include "support/tls_terminator.hpp"

namespace vrqnd {
namespace {

using namespace std::chrono_literals;
using namespace peers;
using testing::kWait;
using testing::Pki;
using testing::pki;
using testing::TestCert;
using testing::TlsTerminator;

std::string plainLowerHex(std::string fingerprint) {
  fingerprint.erase(std::remove(fingerprint.begin(), fingerprint.end(), ':'), fingerprint.end());
  std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return fingerprint;
}

// The files the bridge's config names, in a folder of the test's own.
class Files : public testing::TempDir {
 public:
  Files() : TempDir("vrqnd-rtsps-e2e") {
    write("ca.pem", pki().ca.cert().certPem);
    write("other-ca.pem", pki().otherCa.cert().certPem);
    write("not-pem.pem", "not a certificate\n");
  }
};

// What a case's config says: {front} is the camera's TLS port, {dir} the files' directory.
struct Keys {
  std::string host = "127.0.0.1";  // in camera_url
  std::string tls;                 // the camera_tls_* members, JSON
};

class Rtsps : public testing::BridgeTest {
 protected:
  void SetUp() override {
    if (!TlsTerminator::available()) GTEST_SKIP() << "stunnel4 is not installed";
  }

  // The rig with a terminator presenting `cameraCert` in front of the camera (and one in front
  // of the server too, with `serverTls`); the config names the camera by an rtsps URL.
  testing::RigSetup setup(const TestCert* cameraCert, const Keys& keys, CameraOptions options = {},
                          bool serverTls = false) {
    frontPort = testing::unusedLoopbackPort();
    options.uriBase = fmt::format("rtsps://{}:{}", keys.host, frontPort);
    const std::string url = fmt::format("rtsps://admin:secret@{}:{}{}", keys.host, frontPort, options.path);
    testing::RigSetup s{.camera = std::move(options), .server = {.keepImages = true}};
    s.config.extra = fmt::format(R"("camera_url": "{}")", url);
    if (!keys.tls.empty()) s.config.extra += ", " + expand(keys.tls);
    if (cameraCert != nullptr) {
      s.cameraFront = [this, cameraCert](int backendPort) {
        startCameraFront(backendPort, *cameraCert);
        return frontPort;
      };
    } else {
      // Nothing in front: the camera itself answers at the URL's port, in plain RTSP.
      s.camera->port = static_cast<std::uint16_t>(frontPort);
    }
    if (serverTls) {
      s.config.extra += fmt::format(R"(, "server_tls": true, "server_tls_ca": "{}")", files.path("ca.pem"));
      s.serverFront = [this](int backendPort) {
        serverFront = std::make_unique<TlsTerminator>(
            TlsTerminator::Options{.backendPort = backendPort, .serverCert = pki().server});
        return serverFront->port();
      };
    }
    return s;
  }

  void startCameraFront(int backendPort, const TestCert& cert) {
    cameraBackendPort = backendPort;
    cameraFront = std::make_unique<TlsTerminator>(
        TlsTerminator::Options{.backendPort = backendPort, .serverCert = cert, .port = frontPort});
  }

  std::string expand(const std::string& text) const {
    return fmt::format(fmt::runtime(text), fmt::arg("dir", files.path()), fmt::arg("front", frontPort),
                       fmt::arg("signed", pki().signedCamera.sha256Fingerprint()),
                       fmt::arg("self", pki().selfSignedCamera.sha256Fingerprint()),
                       fmt::arg("selfPlain", plainLowerHex(pki().selfSignedCamera.sha256Fingerprint())),
                       fmt::arg("otherSelf", pki().otherSelfSigned.sha256Fingerprint()),
                       fmt::arg("otherName", pki().otherName.sha256Fingerprint()));
  }

  void TearDown() override {
    BridgeTest::TearDown();
    if (HasFailure() && cameraFront) std::cerr << "stunnel4's log (camera):\n" << cameraFront->log();
  }

  Files files;
  int frontPort = 0;
  int cameraBackendPort = 0;
  std::unique_ptr<TlsTerminator> cameraFront;
  std::unique_ptr<TlsTerminator> serverFront;
};

struct FlowCase {
  const char* name;
  const TestCert* cert;
  Keys keys;
  Dialect dialect = Dialect::kOriginal;
  std::size_t payloadSize = 1400;
  bool serverTls = false;
  friend void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }
};

class RtspsFlow : public Rtsps, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(RtspsFlow, FramesArriveWholeAndInOrderAndTheSessionIsTornDown) {
  const FlowCase& c = GetParam();
  CameraOptions options;
  options.dialect = c.dialect;
  options.path = "/Streaming/Channels/101";
  options.stream.framesPerSecond = 2000;
  options.stream.rtcpEvery = 10;
  options.stream.payloadSize = c.payloadSize;
  start(setup(c.cert, c.keys, options, c.serverTls));

  server->sendEvent("image");
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.rtpFrames >= 300; })) << bridge->log();
  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns == 1 && s.openConnections == 0; }))
      << bridge->log();
  barrier();

  const ServerStats got = server->stats();
  EXPECT_TRUE(testing::streamIntact(got, c.payloadSize));
  EXPECT_GT(got.rtcpFrames, 0u);
  // The requests name the URL as written, scheme and all, and the digest covers it.
  const auto requests = camera->stats().requests;
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")),
            fmt::format("OPTIONS rtsps://{}:{} RTSP/1.0", c.keys.host, frontPort));
  EXPECT_EQ(camera->stats().connections, 1u);
  EXPECT_EQ(bridge->countInLog("over TLS"), 0) << bridge->log();
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, RtspsFlow,
    ::testing::Values(
        FlowCase{
            "PinnedColonForm", &pki().selfSignedCamera, {.tls = R"("camera_tls_fingerprint": "{self}")"}},
        FlowCase{"PinnedPlainLowerCaseHex",
                 &pki().selfSignedCamera,
                 {.tls = R"("camera_tls_fingerprint": "{selfPlain}")"},
                 Dialect::kStandards},
        // Pinned: neither the chain nor the name counts, not even an unknown CA's certificate for another
        // name.
        FlowCase{"PinnedCertificateForAnotherName",
                 &pki().otherName,
                 {.tls = R"("camera_tls_fingerprint": "{otherName}", "camera_tls_ca": "{dir}/nowhere.pem")"}},
        FlowCase{"CaCheckedByAddress", &pki().signedCamera, {.tls = R"("camera_tls_ca": "{dir}/ca.pem")"}},
        FlowCase{"CaCheckedByName",
                 &pki().signedCamera,
                 {.host = "localhost", .tls = R"("camera_tls_ca": "{dir}/ca.pem")"},
                 Dialect::kStandards},
        FlowCase{"BothLinksLargestFrames",
                 &pki().selfSignedCamera,
                 {.tls = R"("camera_tls_fingerprint": "{self}")"},
                 Dialect::kOriginal,
                 65535,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  const TestCert* cert;  // nothing: the camera speaks plain RTSP at the URL's port
  Keys keys;
  std::string line;      // the whole fatal message, {dir} and {front} expanded
  bool atStart = false;  // refused before the ready line, nothing connected
  bool expectCameraErrors = false;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class RtspsRefusal : public Rtsps, public ::testing::WithParamInterface<RefusalCase> {};

// Each ends the bridge with status 1 and one line (giving the certificate's fingerprint where
// there is one), and neither the camera nor the server sees a frame or a request.
TEST_P(RtspsRefusal, EndsWithOneLineAndNoFrames) {
  const RefusalCase& c = GetParam();
  if (c.expectCameraErrors) expectCameraErrors();
  expectExit(1);
  const testing::RigSetup s = setup(c.cert, c.keys);
  if (c.atStart) {
    BridgeRig::start(s);
  } else {
    start(s);
    server->sendEvent("image");
  }
  ASSERT_EQ(bridge->waitExit(kWait), 1) << bridge->log();

  const std::string log = bridge->log();
  const std::string line = expand(c.line);
  EXPECT_NE(log.find("[VR-QND] " + line + "\n"), std::string::npos) << log << "\nexpected: " << line;
  // The ready line, then this one; or this one alone.
  EXPECT_EQ(bridge->countInLog("\n"), c.atStart ? 1 : 2) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(server->stats().images, 0u);
  const CameraStats cam = camera->stats();
  EXPECT_EQ(cam.framesSent, 0u);
  // The terminator hands on nothing of a connection whose handshake failed.
  if (c.cert != nullptr) {
    EXPECT_EQ(cam.connections, 0u);
  }
  EXPECT_TRUE(cam.requests.empty());
}

constexpr char kFailed[] = "camera connect failed over TLS: ";

INSTANTIATE_TEST_SUITE_P(
    Handshakes, RtspsRefusal,
    ::testing::Values(
        RefusalCase{
            "WrongPin",
            &pki().selfSignedCamera,
            {.tls = R"("camera_tls_fingerprint": "{otherSelf}")"},
            std::string(kFailed) +
                "the camera's certificate (for \"IPC\") has the SHA-256 fingerprint {self}, not the one "
                "camera_tls_fingerprint gives: if the camera's certificate was replaced, check the new "
                "one and set camera_tls_fingerprint to it"},
        RefusalCase{
            "SelfSignedAndNotPinned",
            &pki().selfSignedCamera,
            {},
            std::string(kFailed) +
                "the camera's certificate (for \"IPC\") is not trusted: no CA in the system's trust "
                "store vouches for it; its SHA-256 fingerprint is {self}: if that is the camera's, set "
                "camera_tls_fingerprint to it"},
        RefusalCase{
            "UnrelatedCa",
            &pki().signedCamera,
            {.tls = R"("camera_tls_ca": "{dir}/other-ca.pem")"},
            std::string(kFailed) +
                "the camera's certificate (for \"localhost\", \"127.0.0.1\") is not trusted: no CA in "
                "camera_tls_ca (\"{dir}/other-ca.pem\") vouches for it; its SHA-256 fingerprint is "
                "{signed}: if that is the camera's, set camera_tls_fingerprint to it"},
        RefusalCase{
            "CertificateForAnotherName",
            &pki().otherName,
            {.tls = R"("camera_tls_ca": "{dir}/ca.pem")"},
            std::string(kFailed) +
                "the camera's certificate is for \"cam.example\", not for \"127.0.0.1\": connect by one "
                "of those names, or set camera_tls_fingerprint to pin its certificate instead; its "
                "SHA-256 fingerprint is {otherName}: if that is the camera's, set "
                "camera_tls_fingerprint to it"},
        RefusalCase{"CameraWithoutTls",
                    nullptr,
                    {.tls = R"("camera_tls_fingerprint": "{self}")"},
                    std::string(kFailed) +
                        "no TLS handshake with the camera within 10s: does it speak TLS on "
                        "this port?",
                    false,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Settings, RtspsRefusal,
    ::testing::Values(
        RefusalCase{
            "MalformedPin",
            &pki().selfSignedCamera,
            {.tls = R"("camera_tls_fingerprint": "AB:CD:EF")"},
            R"(camera_tls_fingerprint "AB:CD:EF": it has 6 hex digits where a SHA-256 fingerprint has 64)",
            true},
        RefusalCase{"MissingCaFile",
                    &pki().signedCamera,
                    {.tls = R"("camera_tls_ca": "{dir}/nowhere.pem")"},
                    R"(camera_tls_ca: cannot read "{dir}/nowhere.pem": No such file or directory)",
                    true},
        RefusalCase{"CaFileWithoutCertificate",
                    &pki().signedCamera,
                    {.tls = R"("camera_tls_ca": "{dir}/not-pem.pem")"},
                    R"(camera_tls_ca: no PEM certificate in "{dir}/not-pem.pem")",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every session starts its RTP sequence at 0: one run of consecutive numbers per session.
std::vector<std::size_t> sessionRuns(const std::vector<std::uint16_t>& seqs) {
  std::vector<std::size_t> runs;
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (seqs[i] == 0) {
      runs.push_back(1);
    } else if (runs.empty() || seqs[i] != static_cast<std::uint16_t>(seqs[i - 1] + 1)) {
      ADD_FAILURE() << "frame " << i << " with sequence " << seqs[i];
      return runs;
    } else {
      ++runs.back();
    }
  }
  return runs;
}

// A camera that comes back with a certificate other than the pinned one is not taken: the
// attempt fails with the new certificate's fingerprint and the bridge keeps trying, until the
// pinned one is back.
TEST_F(Rtsps, ResumeRefusesAnotherCertificateAndTakesThePinnedOneBack) {
  CameraOptions options;
  options.stream.framesPerSecond = 500;
  options.stream.firstSequence = 0;
  start(setup(&pki().selfSignedCamera, {.tls = R"("camera_tls_fingerprint": "{self}")"}, options));
  server->sendEvent("image");
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.images >= 100; })) << bridge->log();

  // The camera's TLS front goes, and comes back presenting another certificate.
  cameraFront.reset();
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.openConnections == 0; }));
  startCameraFront(cameraBackendPort, pki().otherSelfSigned);
  const std::string refused = expand(
      "camera session not resumed: camera connect failed over TLS: the camera's certificate (for \"IPC\") "
      "has "
      "the SHA-256 fingerprint {otherSelf}, not the one camera_tls_fingerprint gives");
  ASSERT_TRUE(bridge->waitForLog(refused, kWait)) << bridge->log();
  EXPECT_TRUE(bridge->running());
  EXPECT_EQ(camera->stats().handshakes, 1u);

  cameraFront.reset();
  startCameraFront(cameraBackendPort, pki().selfSignedCamera);
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.handshakes == 2; })) << bridge->log();
  const auto before = server->stats().images;
  ASSERT_TRUE(serverSees([&](const ServerStats& s) { return s.images >= before + 100; }));
  barrier();

  EXPECT_EQ(sessionRuns(server->stats().rtpSeqs).size(), 2u);
  EXPECT_EQ(bridge->countInLog("camera session resumed after"), 1) << bridge->log();
  const ServerStats got = server->stats();
  EXPECT_EQ(got.gaps, 0u);
  EXPECT_EQ(got.reorders, 0u);
}

}  // namespace
}  // namespace vrqnd
