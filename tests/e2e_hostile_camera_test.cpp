// Cameras whose media would be lost or corrupted by a bridge that took them at their word: the
// real process between a hostile fake camera and a fake server, all on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_test.hpp"

namespace vrqnd {
namespace {

using namespace peers;
using HostileCamera = testing::BridgeTest;

std::string interleaved(unsigned char channel, const std::string& payload) {
  return std::string{'$', static_cast<char>(channel), static_cast<char>(payload.size() >> 8),
                     static_cast<char>(payload.size() & 0xff)} +
         payload;
}

// A camera that names channels 2 and 3 in its SETUP answer and puts whole frames on 0 and 1
// between its own: only the named channels' frames reach the server, each whole and in order.
TEST_F(HostileCamera, FramesOnChannelsTheSetupAnswerDidNotNameAreNotForwarded) {
  CameraOptions options;
  options.stream.channel = 2;
  options.stream.framesPerSecond = 2000;
  options.stream.rtcpEvery = 10;
  options.stream.framesPerSession = 1600;
  options.stream.injectEvery = 500;  // after frames 500, 1000, 1500 (and none after the last)
  options.stream.injectBytes = interleaved(0, std::string(20, 'j')) + interleaved(1, std::string(8, 'k'));
  ServerOptions onChannelTwo{};
  onChannelTwo.rtpChannel = 2;
  start({.camera = options, .server = onChannelTwo});

  server->sendEvent("image");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.framesSent == 1600; }));
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.images >= 1600; }))
      << server->stats().images << " images\n"
      << bridge->log();
  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns == 1 && s.openConnections == 0; }));
  barrier();

  const CameraStats sent = camera->stats();
  const ServerStats got = server->stats();
  EXPECT_EQ(got.images, sent.framesSent);
  EXPECT_EQ(got.rtcpFrames, sent.rtcpSent);
  EXPECT_EQ(got.rtpFrames, sent.framesSent - sent.rtcpSent);
  EXPECT_EQ(got.gaps, 0u);
  EXPECT_EQ(got.reorders, 0u);
  // The two foreign frames are one run of stray bytes, less the four taken for a header.
  const std::string skipLine = "get rid of: " + std::to_string(options.stream.injectBytes.size() - 4) + "\n";
  EXPECT_EQ(bridge->countInLog(skipLine), 3) << bridge->log();
  EXPECT_EQ(bridge->countInLog("get rid of"), 3) << bridge->log();
}

// 4.2 MB of media before the PLAY answer: the first 2 MiB of it is forwarded, ahead of the
// stream and in order, and one line says how many frames beyond that were dropped.
TEST_F(HostileCamera, MediaBeyondTheLimitBeforeThePlayAnswerIsDroppedWithOneLine) {
  constexpr unsigned kEarly = 3000;  // RTP frames of 1404 bytes behind the sender report
  CameraOptions options;
  options.stream.framesPerSecond = 500;
  options.stream.firstSequence = 0;
  options.stream.earlyMedia = EarlyMedia::kBeforePlayAnswer;
  options.stream.earlyFrames = kEarly;
  ServerOptions keep{};
  keep.keepImages = true;
  start({.camera = options, .server = keep});

  server->sendEvent("image");
  ASSERT_TRUE(serverSees([](const ServerStats& s) {
    return !s.rtpSeqs.empty() && s.rtpSeqs.back() >= kEarly + 100;
  })) << bridge->log();
  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns == 1 && s.openConnections == 0; }));
  barrier();

  const CameraStats sent = camera->stats();
  EXPECT_EQ(sent.earlySent, kEarly + 1u);
  const ServerStats got = server->stats();
  ASSERT_FALSE(got.imageData.empty());
  EXPECT_EQ(got.imageData.front().substr(0, 4), std::string("$\x01\x00\x1c", 4)) << "the sender report first";
  // The early frames kept run from 0 without a hole; the stream goes on from the first frame
  // written after the PLAY answer.
  std::size_t kept = 0;
  while (kept < got.rtpSeqs.size() && got.rtpSeqs[kept] == kept) ++kept;
  ASSERT_LT(kept, got.rtpSeqs.size());
  EXPECT_EQ(got.rtpSeqs[kept], kEarly);
  for (std::size_t i = kept; i < got.rtpSeqs.size(); ++i) {
    ASSERT_EQ(got.rtpSeqs[i], kEarly + (i - kept)) << "RTP frame " << i;
  }
  // As many early frames as fit in 2 MiB, the sender report's 32 bytes included.
  const std::size_t keptBytes = 32 + kept * 1404;
  EXPECT_LE(keptBytes, 2u * 1024 * 1024);
  EXPECT_GT(keptBytes + 1404, 2u * 1024 * 1024);
  EXPECT_EQ(got.gaps, 1u);
  EXPECT_EQ(got.reorders, 0u);
  const std::string line =
      "dropped " + std::to_string(kEarly - kept) + " frames that came before the PLAY answer";
  EXPECT_EQ(bridge->countInLog(line), 1) << bridge->log();
  EXPECT_EQ(bridge->countInLog("dropped"), 1) << bridge->log();
  EXPECT_EQ(bridge->countInLog("PLAY failed"), 0) << bridge->log();
}

}  // namespace
}  // namespace vrqnd
