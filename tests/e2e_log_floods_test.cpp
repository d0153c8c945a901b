// Peers that flood the log: a camera with junk before every frame, a server with endless unknown
// events or one with a name of a megabyte. Each kind of line they cause is written ten times a
// second at most; the rest are counted, and the counts reach the log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>

#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_test.hpp"

namespace vrqnd {
namespace {

using namespace peers;
using testing::eventually;
using testing::kWait;

// What the log says of one kind of line: how many were written and how many reported left out.
struct KindInLog {
  std::uint64_t written = 0, leftOut = 0, reports = 0;
};

KindInLog kindInLog(const std::string& log, const std::string& linePrefix, const std::string& kind) {
  KindInLog k;
  const std::regex report("\\[VR-QND\\] left out (\\d+) \"" + kind + "\" lines? in the last 10s$");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.find("[VR-QND] " + linePrefix) != std::string::npos) {
      ++k.written;
    } else if (std::regex_search(line, m, report)) {
      ++k.reports;
      k.leftOut += std::stoull(m[1]);
    }
  }
  return k;
}

class LogFlood : public testing::BridgeTest {
 protected:
  void start(std::optional<CameraOptions> camera) {
    began_ = std::chrono::steady_clock::now();
    BridgeTest::start({.camera = std::move(camera)});
  }

  // Every line the flood caused is in the log, written or counted; and no more were written
  // than ten a second, with one report per ten seconds, over the time the bridge ran.
  void expectAccountedFor(const std::string& linePrefix, const std::string& kind, std::uint64_t caused) {
    KindInLog k;
    EXPECT_TRUE(eventually(
        [&] {
          k = kindInLog(bridge->log(), linePrefix, kind);
          return k.written + k.leftOut >= caused;
        },
        kWait))
        << k.written << " written, " << k.leftOut << " left out";
    EXPECT_EQ(k.written + k.leftOut, caused);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began_);
    const auto ran = static_cast<std::uint64_t>(seconds.count()) + 1;
    EXPECT_LE(k.written, 10 * ran) << ran << " s";
    EXPECT_LE(k.reports, ran / 10 + 1) << ran << " s";
    EXPECT_GE(k.reports, 1u);
    // Far under 100 KB a minute: the flood made the log a few lines longer, not megabytes.
    EXPECT_LE(bridge->log().size(), 100'000 * (ran / 60 + 1)) << ran << " s";
  }

 private:
  std::chrono::steady_clock::time_point began_;
};

TEST_F(LogFlood, OneJunkByteBeforeEveryFrame) {
  constexpr std::uint64_t kFrames = 20'000;
  CameraOptions camera;
  camera.stream.payloadSize = 60;  // 64-byte frames
  camera.stream.framesPerSession = kFrames;
  camera.stream.garbageEvery = 1;
  camera.stream.garbageBytes = 1;
  start(camera);

  server->sendEvent("image");

  ASSERT_TRUE(serverSees([&](const ServerStats& s) { return s.rtpFrames == kFrames; }))
      << server->stats().rtpFrames;
  // The junk after the last frame waits for a frame to end it.
  expectAccountedFor("get rid of: ", "get rid of", kFrames - 1);
  EXPECT_EQ(bridge->countInLog("[VR-QND] get rid of: 0\n"),
            kindInLog(bridge->log(), "get rid of", "get rid of").written);
  const ServerStats s = server->stats();
  EXPECT_EQ(s.gaps, 0u);
  EXPECT_EQ(s.reorders, 0u);
}

TEST_F(LogFlood, AMillionUnknownEvents) {
  constexpr std::uint64_t kEvents = 1'000'000, kPerSend = 10'000;
  start(std::nullopt);
  std::string burst;
  for (std::uint64_t i = 0; i < kPerSend; ++i) burst += "==EVENT:x==0123456789ABC==END==";

  for (std::uint64_t sent = 0; sent < kEvents; sent += kPerSend) ASSERT_TRUE(server->send(burst));
  barrier();

  expectAccountedFor("unrecognized event: ", "unrecognized event", kEvents);
  EXPECT_EQ(bridge->countInLog("[VR-QND] unrecognized event: x, with data: 0123456789\n"),
            kindInLog(bridge->log(), "unrecognized event: ", "unrecognized event").written);
}

TEST_F(LogFlood, AnUnknownEventNamedByAMegabyteOfLineFeeds) {
  start(std::nullopt);
  const std::string name(1'000'000, '\n');

  server->sendEvent(name, "data");
  barrier();

  std::string shown;
  for (int i = 0; i < 64; ++i) shown += "\\x0a";
  EXPECT_EQ(bridge->countInLog("[VR-QND] unrecognized event: " + shown +
                               "... (1000000 bytes in all), with data: data\n"),
            1)
      << bridge->log().substr(0, 2000);
  EXPECT_LT(bridge->log().size(), 1000u) << bridge->log().substr(0, 2000);
}

}  // namespace
}  // namespace vrqnd
