// Faults from either peer against the real process, all on 127.0.0.1: whatever a peer sends,
// nothing the bridge forwards is lost, no descriptor is left behind, every message is one log
// line, and the log never shows the camera's secrets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "peers/util.hpp"
#include "support/bridge_test.hpp"

namespace vrqnd {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace peers;
using testing::BridgeProcess;

constexpr std::size_t kMiB = 1024 * 1024;

using testing::kWait;
using Faults = testing::BridgeTest;

// ---- the camera sends 1 MiB that is not media between frames -------------------------------

struct Junk {
  const char* name;
  std::string bytes;
};
void PrintTo(const Junk& c, std::ostream* os) { *os << c.name; }

std::string mebibyteOfNoise() {
  // Every byte value but the frame marker, in no pattern: CR, LF, NUL and 'R' included.
  std::string s;
  s.reserve(kMiB);
  std::uint32_t x = 2463534242u;
  while (s.size() < kMiB) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (const char c = static_cast<char>(x & 0xff); c != '$') s.push_back(c);
  }
  return s;
}

std::string mebibyteOfNoiseWithStrayMarkers() {
  // The same noise, but each '$' is followed by a channel nobody set up (2 to 255, '$' aside)
  // and two bytes that read as a length: a cutter that took it for a frame would swallow the
  // frames behind it.
  std::string s;
  s.reserve(kMiB);
  std::uint32_t x = 88172645u;
  while (s.size() < kMiB) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back(static_cast<char>(x & 0xff));
    if (s.back() == '$') {
      char channel = static_cast<char>(2 + (x >> 8) % 254);
      if (channel == '$') channel = 'C';
      s.push_back(channel);
    }
  }
  s.resize(kMiB);
  if (s.back() == '$') s.back() = 'x';
  return s;
}

std::string answerWithTerabyteContentLength() {
  // No body follows: what follows is media, which skipping a body of that length would swallow.
  return "RTSP/1.0 200 OK\r\nCSeq: 9\r\nContent-Length: 1099511627776\r\n\r\n";
}

std::string answerWithMebibyteBody() {
  // The body looks like frames: only skipping it whole, by its length, keeps the stream in step.
  std::string body;
  while (body.size() < kMiB) body += "$\x00\x00\x08notmedia"s;
  body.resize(kMiB);
  return "RTSP/1.0 200 OK\r\nCSeq: 9\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string answerWithMebibyteHeader() {
  return "RTSP/1.0 200 OK\r\nCSeq: 9\r\nX-Padding: " + std::string(kMiB, 'p') + "\r\n\r\n";
}

class CameraJunk : public Faults, public ::testing::WithParamInterface<Junk> {};

TEST_P(CameraJunk, FramesAfterItArriveIntactAndNoDescriptorIsLeft) {
  constexpr std::uint64_t kFrames = 300;
  CameraOptions options;
  options.stream.framesPerSecond = 2000;
  options.stream.framesPerSession = kFrames;
  options.stream.injectEvery = 100;  // after frames 100, 200 and (unreported, nothing follows) 300
  options.stream.injectBytes = GetParam().bytes;
  start({.camera = options});
  // The cutter reports a skipped run less the four bytes it took for a frame header.
  const std::string skipLine = "get rid of: " + std::to_string(GetParam().bytes.size() - 4) + "\n";

  int restingDescriptors = -1;
  for (unsigned session = 1; session <= 2; ++session) {
    server->sendEvent("image");
    ASSERT_TRUE(serverSees([&](const ServerStats& s) { return s.rtpFrames >= kFrames * session; }))
        << server->stats().rtpFrames << " frames\n"
        << bridge->log();
    server->sendEvent("close");
    ASSERT_TRUE(
        cameraSees([&](const CameraStats& s) { return s.teardowns == session && s.openConnections == 0; }));
    barrier();
    // Every frame the camera sent, once, in order and byte for byte (the server checks each).
    EXPECT_EQ(server->stats().rtpFrames, kFrames * session);
    EXPECT_EQ(server->stats().images, kFrames * session);
    EXPECT_EQ(bridge->countInLog(skipLine), static_cast<int>(2 * session)) << bridge->log();
    // The first session made whatever the bridge makes once; the second leaves no more behind.
    if (session == 1) {
      restingDescriptors = bridge->openDescriptors();
    } else {
      EXPECT_EQ(bridge->openDescriptors(), restingDescriptors);
    }
  }
  EXPECT_EQ(server->stats().gaps, 0u);
  EXPECT_EQ(server->stats().reorders, 0u);
  EXPECT_EQ(bridge->countInLog("get rid of"), 4);
  EXPECT_TRUE(bridge->running());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CameraJunk,
    ::testing::Values(Junk{"noise", mebibyteOfNoise()},
                      Junk{"noise_with_stray_markers", mebibyteOfNoiseWithStrayMarkers()},
                      Junk{"answer_with_body", answerWithMebibyteBody()},
                      Junk{"answer_with_terabyte_content_length", answerWithTerabyteContentLength()},
                      Junk{"answer_with_oversized_header", answerWithMebibyteHeader()}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the server sends 10,000 alternating commands in one write ------------------------------

struct Burst {
  const char* name;
  unsigned commands;  // "image" and "close" by turns
  bool endsWithImage;
};
void PrintTo(const Burst& c, std::ostream* os) { *os << c.name; }

class CommandBurst : public Faults, public ::testing::WithParamInterface<Burst> {};

TEST_P(CommandBurst, EndsInTheLastCommandsStateWithAtMostOneCameraConnection) {
  CameraOptions options;
  options.stream.framesPerSecond = 1000;
  start({.camera = options});
  const int baseline = descriptorsAtRest();

  const auto [name, commands, endsWithImage] = GetParam();
  std::string burst;
  for (unsigned i = 0; i < commands; ++i) {
    const bool image = ((commands - 1 - i) % 2 == 0) == endsWithImage;  // by turns, the last one as asked
    burst += image ? "==EVENT:image====END==" : "==EVENT:close====END==";
  }
  // A "close" ends the handshake of the "image" before it at once, so how far each of those got
  // is up to timing. What holds: the session before the burst is torn down, the last command's
  // state is reached, every session that played was torn down but the one left open, and the
  // camera (checking each request) saw no TEARDOWN of a session it had not set up.
  const unsigned sessionsBefore = 1;
  const int open = endsWithImage ? 1 : 0;
  // A barrier behind the burst: once it is answered, every command has been taken.
  const auto answered = server->stats().cameraIds;
  ASSERT_TRUE(server->send(burst + "==EVENT:camera-id====END=="));

  // Watch the bridge's descriptors while it works through the burst.
  int most = baseline;
  const bool settled = testing::eventually(
      [&] {
        most = std::max(most, bridge->openDescriptors());
        return server->waitFor([&](const ServerStats& s) { return s.cameraIds > answered; }, 0s) &&
               cameraIs([&](const CameraStats& s) {
                 return s.openConnections == open && s.handshakes >= sessionsBefore + open &&
                        s.teardowns >= sessionsBefore && s.teardowns + open >= s.handshakes;
               });
      },
      std::chrono::milliseconds(100s));  // under ctest's limit, so a slow run still reports counts
  const CameraStats got = camera->stats();
  ASSERT_TRUE(settled) << got.handshakes << " handshakes, " << got.teardowns << " teardowns, "
                       << got.openConnections << " open";
  EXPECT_LE(most, baseline + 1) << "descriptors at rest: " << baseline;
  EXPECT_LE(got.maxOpenConnections, 2) << "as the camera saw them (its closes lag the bridge's)";

  barrier();
  const auto before = server->stats().images;
  if (endsWithImage) {
    EXPECT_TRUE(serverSees([&](const ServerStats& s) { return s.images > before + 20; }));
  } else {
    barrier();
    EXPECT_EQ(server->stats().images, before);
  }
  // The closed sessions left nothing behind: at most the open camera connection more than at rest.
  EXPECT_EQ(bridge->openDescriptors(), baseline + open);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandBurst,
                         ::testing::Values(Burst{"ending_with_close", 10000, false},
                                           Burst{"ending_with_image", 10000, true},
                                           Burst{"pairs_then_image", 401, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the server asks and asks but does not read the answers ---------------------------------

// 40 MiB of requests from a server that stopped reading its answers: the bridge stops taking
// requests once the answers waiting reach a bound, so they wait in TCP instead of in memory.
TEST_F(Faults, ServerAskingWithoutReadingKeepsMemoryBounded) {
  start();
  server->setReading(false);
  std::string requests;
  for (int i = 0; i < 40000; ++i) requests += "==EVENT:camera-id====END==";
  constexpr int kWrites = 40;  // about 40 MiB of requests
  for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(server->send(requests));
  // Reading again, every request turns out to have been taken and answered, in order.
  server->setReading(true);
  ASSERT_TRUE(serverSees([&](const ServerStats& s) { return s.cameraIds == 40000u * kWrites; }));
  EXPECT_LT(peakMemoryKiB(), 32 * 1024) << "peak RSS in KiB";
}

// ---- the server sends an unknown event made to break or forge log lines ---------------------

struct Hostile {
  const char* name;
  std::string message;  // as the server sends it
  std::string shown;    // the log line after "[VR-QND] "
};
void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

const Hostile kHostile[] = {
    {"forged_line_in_the_name",
     "==EVENT:evil\r\n2026/01/01 00:00:00 main.cpp:99: [VR-QND] Varnel Quindel is running...==x==END==",
     // The name's 76 bytes cut to 64, the cut shown.
     "unrecognized event: evil\\x0d\\x0a2026/01/01 00:00:00 main.cpp:99: [VR-QND] Varnel Quindel i"
     "... (76 bytes in all), with data: x"},
    {"terminal_controls", "==EVENT:\x1b[2J\x1b[H\x07\x7f==\x1b]0;owned\x07tail==END==",
     "unrecognized event: \\x1b[2J\\x1b[H\\x07\\x7f, with data: \\x1b]0;owned\\x07"},
    {"nul_backslash_and_high_bytes", "==EVENT:a\0b\\x0a\xc3\xa9\xff==d\0\\==END=="s,
     "unrecognized event: a\\x00b\\x5cx0a\\xc3\\xa9\\xff, with data: d\\x00\\x5c"},
    {"forged_line_in_the_data", "==EVENT:note==\n[VR-QND] Fail to connect socket server\n==END==",
     "unrecognized event: note, with data: \\x0a[VR-QND] "},
};

class HostileEvent : public Faults, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileEvent, IsExactlyOneEscapedLine) {
  start({.camera = std::nullopt});
  server->send(GetParam().message);
  barrier();  // answered only after the event before it was handled

  const std::string log = bridge->log();
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << log;
  ASSERT_EQ(log.back(), '\n');
  // Nothing but printable ASCII and the line ends: no byte from the peer reached the log raw.
  EXPECT_TRUE(std::all_of(log.begin(), log.end(), [](char c) {
    return c == '\n' || (c >= 0x20 && c < 0x7f);
  })) << log;
  const std::regex format(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z_]+\.cpp:\d+: \[VR-QND\] (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, format)) << lines[1];
  EXPECT_EQ(m[1].str(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileEvent, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- secrets: the camera password and the digest answer never reach the log ----------------

TEST_F(Faults, WholeSessionLogShowsNeitherThePasswordNorTheDigestAnswer) {
  CameraOptions options;
  options.user = "operator";
  options.password = "Tr0ub4dor&3-vrqnd";
  options.nonce = "5f1c0e7d2a9b";
  options.stream.framesPerSecond = 500;
  options.stream.garbageEvery = 100;  // more lines in the log, each a chance to leak
  options.stream.garbageBytes = 64;
  start({.camera = options,
         .config = {.cameraKeepAlive = 1, .user = options.user, .password = options.password}});

  server->sendEvent("image");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.keepAlives >= 3; }));
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.rtpFrames >= 200; }));
  server->send("==EVENT:status==operator==END==");  // an unknown event: one more line
  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns == 1 && s.openConnections == 0; }));
  barrier();

  // The digest answer as the camera computes it: MD5(HA1:nonce:MD5(method:uri)), where HA1 is
  // as good as the password to anyone who has it.
  using peers::detail::md5Hex;
  const std::string ha1 = md5Hex(options.user + ":" + options.realm + ":" + options.password);
  const std::string answer = md5Hex(ha1 + ":" + options.nonce + ":" + md5Hex("OPTIONS:" + camera->biosUri()));
  // It is the value the bridge sent: with it on OPTIONS, every keep-alive and the TEARDOWN.
  const CameraStats got = camera->stats();
  const auto carrying = std::count_if(got.requests.begin(), got.requests.end(), [&](const std::string& r) {
    return r.find("response=\"" + answer + "\"") != std::string::npos;
  });
  EXPECT_GE(carrying, 1 + 3 + 1);

  const std::string log = bridge->log();
  EXPECT_GE(bridge->countInLog("get rid of: "), 3) << log;  // the log did say things
  EXPECT_EQ(log.find(options.password), std::string::npos) << log;
  EXPECT_EQ(log.find(answer), std::string::npos) << log;
  EXPECT_EQ(log.find(ha1), std::string::npos) << log;
}

struct BadConfig {
  const char* name;
  std::string text;
};
void PrintTo(const BadConfig& c, std::ostream* os) { *os << c.name; }

// Each is invalid somewhere at or after the password; the password comes before the flaw.
constexpr const char* kPassword = "S3cr3t-Pa55word";
const BadConfig kBadConfigs[] = {
    {"raw_tab_in_the_password", R"({"camera_user": "admin", "camera_password": "S3cr3t-Pa55word)"s + "\t\"}"},
    {"raw_line_feed_in_the_password", R"({"camera_password": "S3cr3t-Pa55word)"s + "\n\"}"},
    {"unknown_escape_in_the_password", R"({"camera_password": "S3cr3t-Pa55word\q"})"},
    {"bad_unicode_escape_in_the_password", R"({"camera_password": "S3cr3t-Pa55word\u12G4"})"},
    {"invalid_utf8_in_the_password", R"({"camera_password": "S3cr3t-Pa55word)"s + "\xff\"}"},
    {"file_ends_inside_the_password", R"({"camera_password": "S3cr3t-Pa55word)"},
};

class ConfigError : public ::testing::TestWithParam<BadConfig> {};

// The file is unusable, so the built-in LAN defaults are used: only inside a network namespace
// that has loopback alone.
TEST_P(ConfigError, LineDoesNotQuoteThePassword) {
  if (!BridgeProcess::privateNetworkAvailable()) GTEST_SKIP() << "unshare --net is not available";
  BridgeProcess bridge({GetParam().text, /*privateNetwork=*/true});
  EXPECT_EQ(bridge.waitExit(kWait), 1);
  const std::string log = bridge.log();
  EXPECT_NE(log.find("[VR-QND] Json decode error:"), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(kPassword).substr(0, 6)), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigError, ::testing::ValuesIn(kBadConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrqnd
