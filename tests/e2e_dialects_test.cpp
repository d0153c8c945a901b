// The real process against cameras as they are met in the field: media written before the PLAY
// answer, every form of Content-Base and track control, nonces that expire, and IPv6 loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_test.hpp"

namespace vrqnd {
namespace {

using peers::CameraOptions;
using peers::CameraStats;
using peers::ContentBase;
using peers::Dialect;
using peers::EarlyMedia;
using peers::ServerOptions;
using peers::ServerStats;

// RTP frame i of a session is expected to carry 1000 + i, so the tests can work out the sequence
// numbers without asking the camera.
constexpr std::uint16_t kFirstSequence = 1000;

// Without a line end, find gives npos and the whole string comes back; method behaves the same way
// when there is no space.
std::string firstLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }
std::string method(const std::string& request) { return request.substr(0, request.find(' ')); }

// The lines keep the order in which the camera got the requests, and the method must match
// exactly. Comparing the whole result with a one-element vector therefore also checks that the
// request was sent once.
std::vector<std::string> linesOf(const CameraStats& s, const std::string& wanted) {
  std::vector<std::string> out;
  for (const auto& r : s.requests) {
    if (method(r) == wanted) out.push_back(firstLine(r));
  }
  return out;
}

// The setter runs last, so a case can override the frame rate and first sequence number set here.
// At 200 frames a second, the 60 frames that several tests wait for take about 0.3 s.
CameraOptions cameraOptions(Dialect dialect, auto setter) {
  CameraOptions o;
  o.dialect = dialect;
  o.stream.framesPerSecond = 200;
  o.stream.firstSequence = kFirstSequence;
  setter(o);
  return o;
}

// Each alias of this template with its own Case is a separate fixture, with its own parameter type
// and its own INSTANTIATE_TEST_SUITE_P. The dialect is not set here: each test puts it into the
// camera options it starts with.
template <typename Case>
class DialectTest : public testing::BridgeTest, public ::testing::WithParamInterface<Case> {
 protected:
  // "image", frames until `enough`, "close" and the TEARDOWN: a whole session.
  void streamThenClose(const std::function<bool(const CameraStats&)>& enough) {
    // A failed ASSERT returns from this helper alone, and the test body goes on with its own
    // checks. The steps must stay in this order, because the camera's counts are read by the tests
    // once the session has ended.
    server->sendEvent("image");
    ASSERT_TRUE(cameraSees(enough)) << bridge->log();
    // The camera's own count shows merely that frames left it. This wait shows that more than 50
    // of them came through the bridge before the close cuts the stream.
    ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.rtpFrames > 50; })) << bridge->log();
    server->sendEvent("close");
    // Waiting for the closed connection as well as the TEARDOWN means the camera's request lists
    // no longer grow when a test copies its stats.
    ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns == 1 && s.openConnections == 0; }))
        << bridge->log();
  }
};

// A camera as a case sets it up.
struct CameraCase {
  const char* name;
  CameraOptions options;
  friend void PrintTo(const CameraCase& c, std::ostream* os) { *os << c.name; }
};

using EarlyMediaCamera = DialectTest<CameraCase>;

// The sender report and RTP frames written before PLAY is answered reach the server first and
// in camera order, and the stream goes on from them: nothing lost, nothing twice.
TEST_P(EarlyMediaCamera, ForwardsTheEarlyFramesFirstAndInOrder) {
  // The check of the very first forwarded bytes below reads imageData, so the server is asked to
  // keep what it receives.
  ServerOptions keep;
  keep.keepImages = true;
  start({.camera = GetParam().options, .server = keep});
  streamThenClose([](const CameraStats& s) { return s.framesSent > 60; });

  const unsigned early = GetParam().options.stream.earlyFrames;
  const CameraStats sent = camera->stats();
  // The one extra is the sender report: with earlyFrames = 8 the camera must have written 9 frames
  // ahead of the answer.
  EXPECT_EQ(sent.earlySent, early + 1u);
  // A second PLAY would mean that the bridge took the early media for a failed answer and asked
  // again.
  EXPECT_EQ(linesOf(sent, "PLAY").size(), 1u);
  const ServerStats got = server->stats();
  ASSERT_FALSE(got.imageData.empty());
  // The four bytes are the RTSP interleaved header: a dollar sign, channel 1, then the length
  // 0x001c = 28 in network order, which is the size of a sender report without report blocks. The
  // explicit count of 4 is needed because the literal holds a zero byte, where a plain C string
  // would end.
  EXPECT_EQ(got.imageData.front().substr(0, 4), std::string("$\x01\x00\x1c", 4)) << "the sender report first";
  EXPECT_EQ(got.rtcpFrames, 1u);
  // Ten frames beyond the early ones make sure the loop below crosses the seam between early and
  // live media, not just the early part.
  ASSERT_GT(got.rtpSeqs.size(), early + 10u);
  for (std::size_t i = 0; i < got.rtpSeqs.size(); ++i) {
    // With 8 early frames, indexes 0 to 7 must be 1000 to 1007 and the first live frame 1008. A
    // lost frame shifts all later numbers up and a doubled one shifts them down, so either fails
    // at the index where it happened. The cast wraps the sum as 16-bit RTP sequence numbers do.
    ASSERT_EQ(got.rtpSeqs[i], static_cast<std::uint16_t>(kFirstSequence + i)) << "RTP frame " << i;
  }
  EXPECT_EQ(got.gaps, 0u);
  EXPECT_EQ(got.reorders, 0u);
  EXPECT_EQ(bridge->countInLog("PLAY failed"), 0) << bridge->log();
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, EarlyMediaCamera,
    ::testing::Values(
        CameraCase{"original_before_play_answer", cameraOptions(Dialect::kOriginal,
                                                                [](CameraOptions& o) {
                                                                  o.stream.earlyMedia =
                                                                      EarlyMedia::kBeforePlayAnswer;
                                                                })},
        CameraCase{"original_after_setup_answer", cameraOptions(Dialect::kOriginal,
                                                                [](CameraOptions& o) {
                                                                  o.stream.earlyMedia =
                                                                      EarlyMedia::kAfterSetupAnswer;
                                                                })},
        CameraCase{"original_before_a_split_play_answer", cameraOptions(Dialect::kOriginal,
                                                                        [](CameraOptions& o) {
                                                                          o.stream.earlyMedia =
                                                                              EarlyMedia::kBeforePlayAnswer;
                                                                          o.stream.earlyFrames = 8;
                                                                          o.splitAnswers = true;
                                                                        })},
        CameraCase{"standards_before_play_answer", cameraOptions(Dialect::kStandards,
                                                                 [](CameraOptions& o) {
                                                                   o.stream.earlyMedia =
                                                                       EarlyMedia::kBeforePlayAnswer;
                                                                 })},
        CameraCase{"standards_after_setup_answer", cameraOptions(Dialect::kStandards,
                                                                 [](CameraOptions& o) {
                                                                   o.stream.earlyMedia =
                                                                       EarlyMedia::kAfterSetupAnswer;
                                                                   o.stream.earlyFrames = 5;
                                                                 })}),
    [](const auto& info) { return std::string(info.param.name); });

struct BaseCase {
  const char* name;
  ContentBase contentBase;
  const char* trackControl;
  // This is a format pattern filled in at run time, because the camera's port is not known when
  // the cases are built. A pattern without {full} is compared as it stands, and a literal brace
  // would have to be doubled.
  const char* setupUrl;  // {full}: the camera's DESCRIBE URL
  friend void PrintTo(const BaseCase& c, std::ostream* os) { *os << c.name; }
};

using ContentBaseForms = DialectTest<BaseCase>;

// SETUP goes where a camera sending that Content-Base and control serves the track (the camera
// answers 404 anywhere else); PLAY and TEARDOWN at the URL DESCRIBE used.
TEST_P(ContentBaseForms, SetsUpWhereTheCameraServesTheTrack) {
  const BaseCase& c = GetParam();
  // Capturing by reference works because cameraOptions calls the setter before it returns.
  start({.camera = cameraOptions(Dialect::kStandards, [&](CameraOptions& o) {
           o.standards.contentBase = c.contentBase;
           o.standards.trackControl = c.trackControl;
         })});
  streamThenClose([](const CameraStats& s) { return s.framesSent > 60; });

  const std::string full = camera->fullUri();
  const CameraStats s = camera->stats();
  // The inner format needs fmt::runtime since its pattern is not a compile-time constant. For the
  // control "video" it yields the DESCRIBE URL followed by /video, and the outer one wraps that
  // into the request line. The vector comparison also demands exactly one SETUP.
  EXPECT_EQ(linesOf(s, "SETUP"),
            std::vector<std::string>{fmt::format(
                "SETUP {} RTSP/1.0", fmt::format(fmt::runtime(c.setupUrl), fmt::arg("full", full)))});
  // PLAY and TEARDOWN keep the DESCRIBE URL even where the base lacks a port or the control names
  // another host.
  EXPECT_EQ(linesOf(s, "PLAY"), std::vector<std::string>{fmt::format("PLAY {} RTSP/1.0", full)});
  EXPECT_EQ(linesOf(s, "TEARDOWN"), std::vector<std::string>{fmt::format("TEARDOWN {} RTSP/1.0", full)});
}

// The track is appended as text behind the query, as in subtype=0/track1, rather than resolved
// against the path. A base without a port must stay without one, so that URL is written out. An
// absolute control replaces the base, yet its SETUP still has to reach this camera, whose record
// is checked. A star adds nothing, which leaves the base with its closing slash.
INSTANTIATE_TEST_SUITE_P(
    Forms, ContentBaseForms,
    ::testing::Values(BaseCase{"request_url_query_and_slash", ContentBase::kRequestUrlSlash, "trackID=0",
                               "{full}/trackID=0"},
                      BaseCase{"without_port", ContentBase::kWithoutPort, "track1",
                               "rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0/track1"},
                      BaseCase{"without_slash", ContentBase::kRequestUrl, "video", "{full}/video"},
                      BaseCase{"without_scheme", ContentBase::kWithoutScheme, "trackID=1",
                               "{full}/trackID=1"},
                      BaseCase{"none_so_the_request_url", ContentBase::kNone, "stream=0", "{full}/stream=0"},
                      BaseCase{"control_with_a_query", ContentBase::kRequestUrlSlash,
                               "trackID=1?transportmode=unicast&profile=Profile_1",
                               "{full}/trackID=1?transportmode=unicast&profile=Profile_1"},
                      BaseCase{"absolute_control_on_another_host_without_port", ContentBase::kRequestUrlSlash,
                               "rtsp://127.0.0.2/media/video1", "rtsp://127.0.0.2/media/video1"},
                      BaseCase{"star_control_is_the_base", ContentBase::kRequestUrlSlash, "*", "{full}/"},
                      BaseCase{"star_control_without_scheme", ContentBase::kWithoutScheme, "*", "{full}/"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ExpiryCase {
  const char* name;
  Dialect dialect;
  // The original camera counts its authorized OPTIONS (the handshake's and the keep-alives), the
  // standards one every authorized request: either way the second keep-alive is refused.
  std::uint64_t nonceUses;
  // Whether the camera marks the refusal as stale. The bridge has to repeat the keep-alive in both
  // cases, so the test makes no difference between them.
  bool stale;
  friend void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }
};

using ExpiringNonce = DialectTest<ExpiryCase>;

// A keep-alive refused because its nonce expired is sent again at once with the new nonce: the
// camera gets the repeat next, while its stream has hardly moved (far less than between two
// periodic keep-alives), and exactly one repeat per refusal.
TEST_P(ExpiringNonce, RefusedKeepAliveIsRepeatedAtOnce) {
  start({.camera = cameraOptions(GetParam().dialect,
                                 [this](CameraOptions& o) {
                                   o.digest.nonceUses = GetParam().nonceUses;
                                   o.digest.staleOnExpiry = GetParam().stale;
                                 }),
         .config = {.cameraKeepAlive = 1}});
  // Two expiries and six keep-alives give the loop below complete groups to judge: a refusal, its
  // repeat and the next periodic keep-alive.
  streamThenClose([](const CameraStats& s) { return s.expiries >= 2 && s.keepAlives >= 6; });

  const CameraStats s = camera->stats();
  // The entries are indexes into s.requests, which also fit s.statuses and s.framesAtRequest. The
  // flag is updated after the test for OPTIONS, so those of the handshake stay out.
  std::vector<std::size_t> keepAlives;  // OPTIONS after PLAY, in order
  bool playing = false;
  for (std::size_t i = 0; i < s.requests.size(); ++i) {
    const std::string m = method(s.requests[i]);
    if (m == "OPTIONS" && playing) keepAlives.push_back(i);
    playing = playing || m == "PLAY";
  }
  std::size_t refused = 0;
  // Two later keep-alives must exist, since the gap to the second one is measured; a refusal too
  // near the close is not judged. Adding to k instead of subtracting from the size keeps the
  // unsigned arithmetic from wrapping on a short list.
  for (std::size_t k = 0; k + 2 < keepAlives.size(); ++k) {
    const std::size_t at = keepAlives[k];
    if (!s.statuses[at].starts_with("RTSP/1.0 401")) {
      EXPECT_EQ(s.statuses[at], "RTSP/1.0 200 OK") << "keep-alive " << k;
      continue;
    }
    ++refused;
    // The repeat is the very next request, and it is accepted.
    ASSERT_EQ(keepAlives[k + 1], at + 1) << "keep-alive " << k;
    EXPECT_EQ(s.statuses[at + 1], "RTSP/1.0 200 OK") << "keep-alive " << k;
    // The frames sent serve as the clock, which keeps the check independent of how fast the
    // machine runs. If 200 frames pass between the repeat and the next periodic keep-alive, the
    // repeat may come at most 49 frames after the refusal.
    const std::uint64_t repeatGap = s.framesAtRequest[at + 1] - s.framesAtRequest[at];
    const std::uint64_t periodicGap = s.framesAtRequest[keepAlives[k + 2]] - s.framesAtRequest[at + 1];
    EXPECT_LT(repeatGap * 4, periodicGap)
        << "keep-alive " << k << ": the repeat waited for the next interval";
    // Skips the repeat, which has been judged already. After a refusal at k = 1 the loop goes on
    // at k = 3.
    ++k;
  }
  // Without this the test would also pass if no judged keep-alive had been refused.
  EXPECT_GE(refused, 1u);
  // The refusals must not cost the session: the camera never dropped it as idle, and the bridge
  // did not connect anew.
  EXPECT_EQ(s.idleClosed, 0u);
  EXPECT_EQ(s.connections, 1u);
}

// With 4 uses on the standards camera, DESCRIBE, SETUP, PLAY and the first keep-alive spend the
// nonce, so the second keep-alive gets the 401.
INSTANTIATE_TEST_SUITE_P(Nonces, ExpiringNonce,
                         ::testing::Values(ExpiryCase{"original_stale_true", Dialect::kOriginal, 3, true},
                                           ExpiryCase{"original_without_stale", Dialect::kOriginal, 3, false},
                                           ExpiryCase{"standards_stale_true", Dialect::kStandards, 4, true},
                                           ExpiryCase{"standards_without_stale", Dialect::kStandards, 4,
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The password changed on the camera while streaming: the keep-alive is refused with a new
// nonce, repeated once at once, refused again, and that is the end.
using KeepAliveRefusal = testing::BridgeTest;

TEST_F(KeepAliveRefusal, RepeatRefusedAgainIsFatal) {
  start({.camera = cameraOptions(Dialect::kStandards,
                                 [](CameraOptions& o) {
                                   o.standards.passwordChangeAfter =
                                       4;  // DESCRIBE, SETUP, PLAY, a keep-alive
                                 }),
         .config = {.cameraKeepAlive = 1}});
  // The bridge ends by itself here, so the exit status is announced before the event that leads to
  // it, and no close is sent.
  expectExit(1);
  expectCameraErrors();  // it finds the old password wrong
  server->sendEvent("image");
  ASSERT_TRUE(bridge->waitExit(testing::kWait)) << bridge->log();
  // One line for two refusals: the first 401 leads to the repeat, and the bridge reports just the
  // one that ends the session.
  EXPECT_EQ(bridge->countInLog("[VR-QND] camera refused OPTIONS: RTSP/1.0 401 Unauthorized"), 1)
      << bridge->log();
  const CameraStats s = camera->stats();
  // Guards the subtractions below, which reach back to last - 2.
  ASSERT_GE(s.requests.size(), 3u);
  const std::size_t last = s.requests.size() - 1;
  // The two refused requests must be the last ones the camera got, so neither a third try nor a
  // TEARDOWN follows. Twelve characters cover "RTSP/1.0 401" and leave the reason phrase out.
  for (std::size_t i : {last - 1, last}) {
    EXPECT_EQ(method(s.requests[i]), "OPTIONS") << i;
    EXPECT_EQ(s.statuses[i].substr(0, 12), "RTSP/1.0 401") << i;
  }
  EXPECT_EQ(s.statuses[last - 2], "RTSP/1.0 200 OK") << "the first keep-alive was accepted";
}

using Ipv6Loopback = DialectTest<CameraCase>;

void onIpv6(CameraOptions& o) { o.host = "::1"; }

// Camera and server on ::1, the config naming ::1 for both: every URI carries the host in
// brackets (the original camera checks each request byte for byte, digest uri included).
TEST_P(Ipv6Loopback, StreamsWithTheHostInBrackets) {
  ServerOptions onIpv6;
  onIpv6.host = "::1";
  try {
    BridgeRig::start({.camera = GetParam().options, .server = onIpv6});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  ASSERT_TRUE(ready(testing::kWait)) << bridge->log();
  std::ifstream file(bridge->directory() + "/config.json");
  const std::string config((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(config.find(R"("server_host": "::1")"), std::string::npos) << config;
  EXPECT_NE(config.find(R"("camera_host": "::1")"), std::string::npos) << config;
  streamThenClose([](const CameraStats& s) { return s.framesSent > 60; });

  const std::string bios = fmt::format("rtsp://[::1]:{}", camera->port());
  EXPECT_EQ(camera->biosUri(), bios);
  const CameraStats s = camera->stats();
  ASSERT_FALSE(s.requests.empty());
  EXPECT_EQ(firstLine(s.requests.front()), fmt::format("OPTIONS {} RTSP/1.0", bios));
  EXPECT_EQ(linesOf(s, "DESCRIBE").back(),
            fmt::format("DESCRIBE {}/cam/realmonitor?channel=1&subtype=0 RTSP/1.0", bios));
  EXPECT_EQ(server->stats().gaps, 0u);
  EXPECT_TRUE(server->stats().connected);
}

INSTANTIATE_TEST_SUITE_P(Cameras, Ipv6Loopback,
                         ::testing::Values(CameraCase{"original", cameraOptions(Dialect::kOriginal, onIpv6)},
                                           CameraCase{"standards",
                                                      cameraOptions(Dialect::kStandards, onIpv6)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrqnd
