// The server link over TLS: the real process, a real TLS terminator (stunnel4) in front of the
// fake server, certificates made by the test; all on 127.0.0.1.
#include <fmt/format.h>
#include <gtest/gtest.h>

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
#include "support/http_client.hpp"
#include "support/pki.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"
#include "support/tls_terminator.hpp"

namespace vrqnd {
namespace {

using namespace peers;
using namespace std::chrono_literals;
using testing::kWait;
using testing::Pki;
using testing::pki;
using testing::TestCA;
using testing::TestCert;
using testing::TlsTerminator;

// The files the bridge's config names, in a folder of the test's own.
class Files : public testing::TempDir {
 public:
  // Puts the shared test certificates and keys on disk as PEM, under the names the cases write
  // after {dir}. The "other" set belongs to a second CA, for the cases where the two sides must
  // not trust each other. A config that names a file missing from this list makes the bridge fail
  // on reading it.
  Files() : TempDir("vrqnd-tls-e2e") {
    const Pki& p = pki();
    write("ca.pem", p.ca.cert().certPem);
    write("other-ca.pem", p.otherCa.cert().certPem);
    write("client.pem", p.client.certPem);
    write("client.key", p.client.keyPem);
    write("other-client.pem", p.otherClient.certPem);
    write("other-client.key", p.otherClient.keyPem);
  }
};

// What the bridge connects to: the plain fake server itself, a terminator that shows the server
// certificate, or one that also demands a client certificate from the test CA.
enum class Front { kNone, kTerminator, kTerminatorWantsClientCert };

class ServerTls : public testing::BridgeTest {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, so it has to cope
    // with a terminator that was never made.
    if (!TlsTerminator::available()) GTEST_SKIP() << "stunnel4 is not installed";
  }

  // The rig with `front` between the bridge and the server; `extra` holds the TLS keys.
  testing::RigSetup setup(Front front, const std::string& extra,
                          std::optional<CameraOptions> cameraOptions = {}) {
    // The returned setup starts nothing; a test may still change it, for instance by adding a
    // metrics port, before handing it to start. Images are kept so that the received stream can be
    // examined afterwards.
    testing::RigSetup s{.camera = cameraOptions, .server = {.keepImages = true}};
    s.config.extra = extra;
    if (front != Front::kNone) {
      // The rig calls this with the fake server's port and uses the port it returns for the
      // bridge. The lambda outlives this call, so `front` is captured by value, and the terminator
      // is stored in the fixture because it must stay up for the whole test.
      s.serverFront = [this, front](int backendPort) {
        terminator = std::make_unique<TlsTerminator>(TlsTerminator::Options{
            .backendPort = backendPort,
            .serverCert = pki().server,
            .clientCa = front == Front::kTerminatorWantsClientCert ? &pki().ca.cert() : nullptr});
        return terminator->port();
      };
    }
    return s;
  }

  // `more` is pasted directly behind the CA path, so it must be empty or start with a comma. For
  // ByNameGivenApart the result is the two basic keys followed by , "server_tls_name":
  // "localhost".
  std::string keys(const std::string& more = {}) const {
    return fmt::format(R"("server_tls": true, "server_tls_ca": "{}"{})", files.path("ca.pem"), more);
  }

  void TearDown() override {
    // The base teardown goes first, so a failure recorded there also brings out the terminator's
    // log. The pointer is null when the bridge was connected directly or the test was skipped.
    BridgeTest::TearDown();
    if (HasFailure() && terminator) std::cerr << "stunnel4's log:\n" << terminator->log();
  }

  Files files;
  std::unique_ptr<TlsTerminator> terminator;
};

struct FlowCase {
  const char* name;
  Front front;
  // May contain {dir}, which the test replaces with the folder of this run, as that is not known
  // when the table is built.
  std::string more;  // keys beside server_tls and server_tls_ca
  std::size_t payloadSize;
  friend void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }
};

class ServerTlsFlow : public ServerTls, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(ServerTlsFlow, FramesArriveWholeAndInOrderAndCommandsComeBack) {
  const FlowCase& c = GetParam();
  CameraOptions camera;
  camera.stream.framesPerSecond = 2000;
  // RTCP is mixed in with the RTP frames, so the check for intact order also covers a link that
  // carries both kinds.
  camera.stream.rtcpEvery = 10;
  camera.stream.payloadSize = c.payloadSize;
  std::string more = c.more;
  // The text is used as a format string, so {dir} is the one brace pair it may hold. It is
  // expanded before keys() gets it; there it is a mere argument and is not parsed again.
  if (more.find("{dir}") != std::string::npos)
    more = fmt::format(fmt::runtime(more), fmt::arg("dir", files.path("")));
  start(setup(c.front, keys(more), camera));

  server->sendEvent("image");
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.rtpFrames >= 300; })) << bridge->log();
  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns == 1 && s.openConnections == 0; }));
  barrier();

  // One snapshot, taken after the session has closed and the barrier has passed, so all the checks
  // below speak of the same finished stream.
  const ServerStats got = server->stats();
  EXPECT_TRUE(testing::streamIntact(got, c.payloadSize));
  EXPECT_GT(got.rtcpFrames, 0u);
  EXPECT_EQ(got.cameraIds, 1u);
  // A link that dropped and was set up again could still deliver the frames; the single connection
  // rules that out.
  EXPECT_EQ(got.connections, 1u);
}

// The cases vary how the server is named, how big the frames are and whether the client must
// identify itself. A payload of 65535 bytes does not fit in one TLS record, which holds at most
// 16384 bytes of plaintext, so it takes at least four records and has to be put together again
// whole.
INSTANTIATE_TEST_SUITE_P(
    Links, ServerTlsFlow,
    ::testing::Values(
        FlowCase{"ByAddress", Front::kTerminator, "", 1400},
        FlowCase{"ByNameGivenApart", Front::kTerminator, R"(, "server_tls_name": "localhost")", 1400},
        FlowCase{"LargestFrames", Front::kTerminator, "", 65535},
        FlowCase{"MutualTls", Front::kTerminatorWantsClientCert,
                 R"(, "server_tls_cert": "{dir}client.pem", "server_tls_key": "{dir}client.key")", 1400}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that stops reading while frames come fast: over TLS too the bridge holds the
// camera back instead of buffering, the frames it holds are counted as waiting (they wait as
// records), "close" still ends the session, and once the server reads again nothing is missing.
TEST_F(ServerTls, StalledServerKeepsMemoryBoundedAndCountsTheFramesWaiting) {
  CameraOptions camera;
  camera.stream.payloadSize = 8192;
  testing::RigSetup s = setup(Front::kTerminator, keys(), camera);
  s.config.metricsPort = testing::unusedLoopbackPort();
  // Copied out now, because `s` is moved into start and must not be read after that.
  const int port = s.config.metricsPort;
  start(std::move(s));
  // Reading stops before "image" is sent, so the backlog builds up from the first frame.
  server->setReading(false);
  server->sendEvent("image");
  // 8 MiB is four times the 2 MiB forwarding cap. By then the buffers on the way are under real
  // pressure, and a bridge that kept everything would show it.
  ASSERT_TRUE(cameraSees([](const CameraStats& c) { return c.bytesSent > 8u * 1024 * 1024; }));
  // Gives a slow growth time to show up in the peak measured next. Being a peak, it also catches a
  // spike that has already passed.
  std::this_thread::sleep_for(2s);
  EXPECT_LT(peakMemoryKiB(), 16 * 1024) << "peak RSS in KiB";
  const std::string text = testing::get(port, "/metrics").body;
  const std::optional<double> waiting = testing::series(text, "vrqnd_frames_waiting{camera_id=\"cam-test\"}");
  ASSERT_TRUE(waiting.has_value()) << text;
  // Up to the 2 MiB forwarding cap of 8 KiB frames, less what the sockets took.
  EXPECT_GT(*waiting, 10) << text;
  // 2 MiB / 8192 bytes = 256 frames, plus 64 of slack: at most 320 may be waiting.
  EXPECT_LE(*waiting, 2 * 1024 * 1024 / 8192 + 64) << text;
  // "close" is sent while the server still reads nothing, so the TEARDOWN shows that commands get
  // through although the opposite direction is blocked.
  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& c) { return c.teardowns == 1; }));
  // Reading resumes only after the session is gone. The frames held until then must still be
  // delivered, which the gap and corruption counts confirm.
  server->setReading(true);
  barrier();
  EXPECT_EQ(server->stats().gaps, 0u);
  EXPECT_EQ(server->stats().corrupt, 0u);
  EXPECT_TRUE(bridge->running());
}

// Past January 2038, on a wall clock set ahead for the whole bridge (the TLS library's own
// readings of it included), the server's certificate is checked by the dates of then: one
// valid then is taken, one that has expired by then is refused as expired.
struct LaterCase {
  const char* name;
  std::chrono::hours serverValidFor;  // from an hour ago
  bool taken;
  friend void PrintTo(const LaterCase& c, std::ostream* os) { *os << c.name; }
};

class ServerTlsAfter2038 : public ServerTls, public ::testing::WithParamInterface<LaterCase> {};

TEST_P(ServerTlsAfter2038, ChecksTheCertificateByTheDatesOfThen) {
  // Above 2147483647, the largest signed 32-bit count of seconds, so a time cut to 32 bits
  // anywhere would show.
  constexpr long long kThen = 2'200'000'000;  // 2039-09-18, UTC
  auto environment = testing::clockAheadTo(kThen);
  if (environment.empty()) GTEST_SKIP() << testing::kNoClockLibrary;
  // The certificates are dated by the test's own clock; just the bridge runs ahead. The CA gets 15
  // years, longer than either server certificate, so that an expiry verdict concerns the server's
  // certificate and not its issuer.
  const TestCA ca("vr-qnd long-lived CA", std::chrono::hours{24 * 365 * 15});
  const TestCert serverCert = ca.issue({.commonName = "test server",
                                        .names = {"localhost", "127.0.0.1"},
                                        .validFor = GetParam().serverValidFor});
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the bridge starts and reads it.
  std::ofstream(files.path("long-lived-ca.pem")) << ca.cert().certPem;

  testing::RigSetup s{.camera = std::nullopt, .environment = std::move(environment)};
  s.config.serverKeepAlive = 1;
  s.config.extra =
      fmt::format(R"("server_tls": true, "server_tls_ca": "{}")", files.path("long-lived-ca.pem"));
  // The certificate is captured by copy, so the callback does not depend on this function's local
  // variable.
  s.serverFront = [this, serverCert](int backendPort) {
    terminator = std::make_unique<TlsTerminator>(
        TlsTerminator::Options{.backendPort = backendPort, .serverCert = serverCert});
    return terminator->port();
  };
  if (GetParam().taken) {
    start(std::move(s));
    ASSERT_TRUE(serverSees([](const ServerStats& got) { return got.pins >= 1; }));
    // The pin's data is the bridge's wall clock in seconds. A value of at least kThen + 1 proves
    // that the clock really was set ahead; without this check the test could pass on today's date.
    EXPECT_GE(std::stoll(server->stats().events[0].data), kThen + 1);
  } else {
    // Uses the rig's own start, unlike the branch above, because this bridge is meant to end
    // rather than run.
    BridgeRig::start(std::move(s));
    expectExit(1);
    ASSERT_EQ(bridge->waitExit(kWait), 1) << bridge->log();
    EXPECT_EQ(bridge->countInLog("[VR-QND] Fail to connect socket server over TLS: the server's certificate "
                                 "(for \"localhost\", \"127.0.0.1\") has expired\n"),
              1)
        << bridge->log();
    EXPECT_EQ(server->stats().connections, 0u);
  }
}

// The same start and CA are used for both; the validity decides. Fourteen years must reach past
// kThen counted from the day of the run, and one year must fall short of it.
INSTANTIATE_TEST_SUITE_P(Certificates, ServerTlsAfter2038,
                         ::testing::Values(LaterCase{"ValidThen", std::chrono::hours{24 * 365 * 14}, true},
                                           LaterCase{"ExpiredByThen", std::chrono::hours{24 * 365}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  Front front;
  std::string keys;  // {dir}: the files' directory
  // Without the "[VR-QND] " prefix and the line feed, which the test adds. {dir} is expanded here
  // as well, since some messages quote a path.
  std::string line;  // the whole fatal message
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class ServerTlsRefusal : public ServerTls, public ::testing::WithParamInterface<RefusalCase> {};

// Each ends the bridge with status 1 and one line before the link carries a single event, and
// the server never sees a byte in clear.
TEST_P(ServerTlsRefusal, EndsWithOneLineAndNothingReachesTheServer) {
  const RefusalCase& c = GetParam();
  // Both texts of a case are format strings, so a literal brace in the table would have to be
  // doubled.
  const std::string keysText = fmt::format(fmt::runtime(c.keys), fmt::arg("dir", files.path("")));
  BridgeRig::start(setup(c.front, keysText));
  expectExit(1);
  ASSERT_EQ(bridge->waitExit(kWait), 1) << bridge->log();

  const std::string log = bridge->log();
  const std::string line = fmt::format(fmt::runtime(c.line), fmt::arg("dir", files.path("")));
  EXPECT_NE(log.find("[VR-QND] " + line + "\n"), std::string::npos) << log;
  // Together with the check above this fixes the whole output: the log's single line feed is the
  // one that ends the expected message.
  EXPECT_EQ(bridge->countInLog("\n"), 1) << log;
  EXPECT_EQ(log.find("Varnel Quindel is running"), std::string::npos) << log;
  // PEM keys carry these words in their header, so the check catches key material copied into an
  // error message.
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos) << log;
  const ServerStats got = server->stats();
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(got.images, 0u);
  if (c.front != Front::kNone) {
    // The terminator passes on nothing of a connection whose handshake failed.
    EXPECT_EQ(got.connections, 0u);
  } else {
    // A plain server gets the TLS greeting only, which carries no event.
    EXPECT_EQ(got.strayBytes > 0, got.connections > 0);
  }
}

// Starts the messages of failures on the link itself. The cases in the Files group do without it,
// as their messages open with the config key concerned.
constexpr char kFatal[] = "Fail to connect socket server over TLS: ";

// Failures that show up when the two sides talk: an unknown CA, a wrong name, no TLS at all, a
// client certificate missing or from the wrong CA. PlainServer is the slow one, because the bridge
// waits out its 10s before giving up, so kWait has to be longer than that.
INSTANTIATE_TEST_SUITE_P(
    Handshakes, ServerTlsRefusal,
    ::testing::Values(
        RefusalCase{
            "UntrustedChain", Front::kTerminator,
            R"("server_tls": true, "server_tls_ca": "{dir}other-ca.pem")",
            std::string(kFatal) +
                "the server's certificate (for \"localhost\", \"127.0.0.1\") is not trusted: no CA in "
                "server_tls_ca (\"{dir}other-ca.pem\") vouches for it"},
        RefusalCase{
            "SystemStoreDoesNotKnowTheTestCa", Front::kTerminator, R"("server_tls": true)",
            std::string(kFatal) +
                "the server's certificate (for \"localhost\", \"127.0.0.1\") is not trusted: no CA in the "
                "system's trust store vouches for it"},
        RefusalCase{
            "WrongName", Front::kTerminator,
            R"("server_tls": true, "server_tls_ca": "{dir}ca.pem", "server_tls_name": "relay.example")",
            std::string(kFatal) +
                "the server's certificate is for \"localhost\", \"127.0.0.1\", not for \"relay.example\": "
                "connect by one of those names, or set server_tls_name (or server_host when it is empty)"},
        RefusalCase{"PlainServer", Front::kNone, R"("server_tls": true, "server_tls_ca": "{dir}ca.pem")",
                    std::string(kFatal) +
                        "no TLS handshake with the server within 10s: does it speak TLS on this port?"},
        RefusalCase{"ClientCertificateMissing", Front::kTerminatorWantsClientCert,
                    R"("server_tls": true, "server_tls_ca": "{dir}ca.pem")",
                    std::string(kFatal) + "the server requires a client certificate: set server_tls_cert and "
                                          "server_tls_key"},
        RefusalCase{
            "ClientCertificateOfAnotherCa", Front::kTerminatorWantsClientCert,
            R"("server_tls": true, "server_tls_ca": "{dir}ca.pem", )"
            R"("server_tls_cert": "{dir}other-client.pem", "server_tls_key": "{dir}other-client.key")",
            std::string(kFatal) +
                "the server refused the client certificate in server_tls_cert and server_tls_key (unknown "
                "CA)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures in the configured files, run through the same test under a second prefix. The
// terminator stands ready in each, so zero connections at the server are a real result. In
// KeyOfAnotherCertificate both files are well formed and just the pairing is wrong.
INSTANTIATE_TEST_SUITE_P(
    Files, ServerTlsRefusal,
    ::testing::Values(
        RefusalCase{"MissingCaFile", Front::kTerminator,
                    R"("server_tls": true, "server_tls_ca": "{dir}nowhere.pem")",
                    "server_tls_ca: cannot read \"{dir}nowhere.pem\": No such file or directory"},
        RefusalCase{
            "CertificateWithoutKey", Front::kTerminator,
            R"("server_tls": true, "server_tls_ca": "{dir}ca.pem", "server_tls_cert": "{dir}client.pem")",
            "server_tls_key: empty while server_tls_cert is set: give both or neither"},
        RefusalCase{"KeyOfAnotherCertificate", Front::kTerminator,
                    R"("server_tls": true, "server_tls_ca": "{dir}ca.pem", )"
                    R"("server_tls_cert": "{dir}client.pem", "server_tls_key": "{dir}other-client.key")",
                    "server_tls_key: the key in \"{dir}other-client.key\" does not match the certificate in "
                    "server_tls_cert (\"{dir}client.pem\")"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrqnd
