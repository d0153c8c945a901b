// The fake camera's video mode: what one burst of pictures looks like on the wire.
#include "peers/rtp_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "peers/fake_camera.hpp"
#include "peers/util.hpp"

namespace vrqnd {
namespace {

using peers::StreamOptions;
using peers::detail::RtpSource;
using peers::detail::Tally;

// Channel 0 carries the RTP packets and channel 1 the RTCP reports.
struct Packet {
  int channel = 0;
  std::string bytes;  // without the interleave header
};

// Splits an interleaved stream at its 4-byte headers: '$', the channel, then a big-endian length,
// so 0x04 0xde means 1246 bytes. A wrong marker or a cut-off header ends the loop, as no later
// boundary could be trusted. A length past the end fails the check, and substr clips what is left.
std::vector<Packet> cut(const std::string& stream) {
  std::vector<Packet> out;
  for (std::size_t at = 0; at < stream.size();) {
    EXPECT_EQ(stream[at], '$') << "at byte " << at;
    if (stream[at] != '$' || stream.size() - at < 4) break;
    const auto* h = reinterpret_cast<const unsigned char*>(stream.data() + at);
    const std::size_t length = std::size_t{h[2]} << 8 | h[3];
    EXPECT_LE(at + 4 + length, stream.size());
    out.push_back({h[1], stream.substr(at + 4, length)});
    at += 4 + length;
  }
  return out;
}

// Unsigned, so that bytes from 0x80 up don't turn negative when compared or shifted. The pointer
// is good only while the packet lives unchanged.
const unsigned char* bytesOf(const Packet& p) {
  return reinterpret_cast<const unsigned char*>(p.bytes.data());
}

struct VideoCase {
  const char* name;
  double fps;
  double mbit;
  unsigned gop;  // 0: the default, one a second
};

// The fixture has no state; each test builds its own source from the parameters.
class VideoSource : public ::testing::TestWithParam<VideoCase> {};

// Three seconds of pictures, appended as the camera's writer does when each falls due.
TEST_P(VideoSource, PicturesArePacketsWithOneTimestampAMarkerOnTheLastAndAReportEverySecond) {
  const VideoCase& c = GetParam();
  StreamOptions o;
  o.picturesPerSecond = c.fps;
  o.bitrate = c.mbit * 1e6;
  o.gop = c.gop;
  // 65500 to 65535 are 36 numbers, so the 37th RTP packet must carry 0.
  const std::uint16_t firstSeq = 65500;  // wraps within the run
  // 4096 ticks short of wrapping: at 25 pictures a second, 3600 ticks each, the third picture is
  // already past zero.
  const std::uint32_t firstTimestamp = 0xfffff000;
  RtpSource source(o, firstSeq, firstTimestamp, 0x01020304);
  const auto start = RtpSource::Clock::now();
  source.start(start);
  const auto perSecond = static_cast<std::uint64_t>(std::round(c.fps));
  const std::uint64_t pictures = 3 * perSecond;
  const unsigned gop = c.gop ? c.gop : static_cast<unsigned>(perSecond);

  std::string stream;
  Tally tally;
  std::vector<std::size_t> burstEnds;  // packets in the stream after each picture's burst
  for (std::uint64_t i = 0; i < pictures; ++i) {
    // Asking a microsecond after the due time leaves room for rounding. Exactly one picture must
    // be due, or the bursts recorded below would no longer match single pictures.
    ASSERT_EQ(source.due(source.nextDue() + std::chrono::microseconds(1)), 1u) << "picture " << i;
    source.append(stream, 1, SIZE_MAX, tally);
    // Cuts the whole stream again to get a running packet count, which also checks that each burst
    // ends on a packet boundary.
    burstEnds.push_back(cut(stream).size());
  }
  const std::vector<Packet> packets = cut(stream);

  // The expected values are kept here independently of the source and advanced packet by packet.
  // The counts of RTP packets and payload bytes leave the reports out, because sender reports
  // don't count themselves.
  std::uint16_t seq = firstSeq;
  std::uint64_t picture = 0, reports = 0, rtp = 0, octets = 0;
  std::size_t pictureBytes = 0;
  std::vector<std::size_t> sizes;  // RTP payload bytes per picture
  bool inPicture = false;
  std::uint32_t pictureTimestamp = 0;
  std::uint64_t pictureSent = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i) + " of picture " + std::to_string(picture));
    const Packet& p = packets[i];
    const unsigned char* r = bytesOf(p);
    if (p.channel == 1) {
      // A sender report opens every second's first picture, with the counts sent before it.
      ASSERT_EQ(p.bytes.size(), 28u);
      EXPECT_EQ(r[1], 200);
      EXPECT_FALSE(inPicture);
      EXPECT_EQ(picture % perSecond, 0u);
      EXPECT_EQ(peers::detail::be32(r + 4), 0x01020304u);
      EXPECT_EQ(peers::detail::be32(r + 16), source.pictureTimestamp(picture));
      // The report comes ahead of its picture's packets, so that picture isn't counted yet; the
      // very first report must say zero for both counts.
      EXPECT_EQ(peers::detail::be32(r + 20), rtp);
      EXPECT_EQ(peers::detail::be32(r + 24), octets);
      ++reports;
      continue;
    }
    ASSERT_EQ(p.channel, 0);
    ASSERT_GE(p.bytes.size(), peers::detail::kMinPayload);
    ASSERT_LE(p.bytes.size(), peers::kVideoPacket);
    EXPECT_EQ(r[0], 0x80);
    // The top bit of this byte is the marker, checked further down, so it is masked off here.
    EXPECT_EQ(r[1] & 0x7f, 96);
    EXPECT_EQ(peers::detail::be16(r + 2), seq);
    ++seq;
    const std::uint32_t timestamp = peers::detail::be32(r + 4);
    // The payload starts with the send time, eight bytes right after the 12-byte RTP header.
    const std::uint64_t sent = peers::detail::be64(r + 12);
    if (!inPicture) {
      inPicture = true;
      pictureTimestamp = timestamp;
      pictureSent = sent;
      // 90 kHz, counted from the first picture, wrapping.
      const auto ticks =
          static_cast<std::uint32_t>(std::llround(static_cast<double>(picture) * 90000 / c.fps));
      // The ticks come from the picture's index, not from adding up steps, so rounding can't build
      // up: picture 10 at 30 a second is at 30000. The cast wraps the sum to 32 bits as the field
      // does.
      EXPECT_EQ(timestamp, static_cast<std::uint32_t>(firstTimestamp + ticks));
    }
    EXPECT_EQ(timestamp, pictureTimestamp);
    EXPECT_EQ(sent, pictureSent) << "one burst, one send time";
    pictureBytes += p.bytes.size() - 12;
    ++rtp;
    octets += p.bytes.size() - 12;
    const bool marker = (r[1] & 0x80) != 0;
    if (marker) {
      // burstEnds holds totals, so the packet at index i closes its burst when i + 1 equals the
      // entry for this picture.
      EXPECT_EQ(i + 1, burstEnds[picture]) << "the marker ends the burst";
      sizes.push_back(pictureBytes);
      pictureBytes = 0;
      inPicture = false;
      ++picture;
    } else {
      EXPECT_EQ(p.bytes.size(), peers::kVideoPacket) << "only a picture's last packet is short";
    }
  }
  // The run must not stop in the middle of a picture, or its bytes would be missing from sizes.
  EXPECT_FALSE(inPicture);
  EXPECT_EQ(picture, pictures);
  EXPECT_EQ(tally.pictures, pictures);
  EXPECT_EQ(reports, 3u);
  EXPECT_EQ(tally.rtcp, 3u);
  // The tally covers both channels, and its byte count includes the interleave headers.
  EXPECT_EQ(tally.frames, packets.size());
  EXPECT_EQ(tally.bytes, stream.size());

  // A key frame opens every GOP at eight times the others; a GOP carries its share of the bitrate.
  ASSERT_EQ(sizes.size(), pictures);
  double total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    total += static_cast<double>(sizes[i]);
    EXPECT_EQ(sizes[i], source.pictureBytes(i));
    // A key frame is measured against the picture after it, any other picture against itself. This
    // needs a GOP of at least two and a run that doesn't end on a key frame, which holds for the
    // streams below.
    const std::size_t other = sizes[i % gop == 0 ? i + 1 : i];
    // Rounds down to the picture that opened the GOP: with a GOP of 50, picture 57 goes back to
    // 50.
    const std::size_t key = sizes[i - i % gop];
    EXPECT_NEAR(static_cast<double>(key) / static_cast<double>(other), 8.0, 0.08);
    if (i % gop != 0) {
      EXPECT_EQ(sizes[i], other);
    }
  }
  const double bytesPerSecond = total / (static_cast<double>(pictures) / c.fps);
  // Pictures are whole bytes: a byte per picture off at most.
  if (pictures % gop == 0) {
    // Checked only over whole GOPs. With a GOP of 50 the 75 pictures end halfway through the
    // second one, whose key frame would push the average up.
    EXPECT_NEAR(bytesPerSecond, c.mbit * 1e6 / 8, c.fps);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, VideoSource,
    ::testing::Values(VideoCase{"main_4M_25", 25, 4, 0}, VideoCase{"main_4K_16M_30", 30, 16, 0},
                      VideoCase{"sub_1M_15", 15, 1, 0}, VideoCase{"gop_of_two_seconds", 25, 4, 50},
                      VideoCase{"gop_of_ten", 30, 2, 10}, VideoCase{"tiny_pictures", 25, 0.02, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may share the fixture's name because the parameterized suite is registered with the
// prefix "Streams/".
TEST(VideoSource, PicturesFallDueAtTheirRateNotThePacketRate) {
  StreamOptions o;
  o.picturesPerSecond = 25;
  o.bitrate = 4e6;
  RtpSource source(o, 1, 1, 1);
  const auto start = RtpSource::Clock::now();
  source.start(start);
  EXPECT_EQ(source.due(start), 1u);
  // Pictures at 0, 40, ... 1000 ms make 26, both ends included. The first is still among them,
  // since due only counts and append is what moves the source on.
  EXPECT_EQ(source.due(start + std::chrono::milliseconds(1000)), 26u);
  std::string out;
  Tally tally;
  source.append(out, 2, SIZE_MAX, tally);  // two pictures, dozens of packets
  EXPECT_EQ(tally.pictures, 2u);
  EXPECT_GT(tally.frames, 20u);
  // Two pictures at 40 ms each put the third at 80 ms; the tolerance allows for rounding to the
  // clock's tick.
  EXPECT_LT(std::chrono::abs(source.nextDue() - (start + std::chrono::milliseconds(80))),
            std::chrono::microseconds(1));
  EXPECT_EQ(source.due(start + std::chrono::milliseconds(79)), 0u);
  EXPECT_EQ(source.due(start + std::chrono::microseconds(80001)), 1u);
}

}  // namespace
}  // namespace vrqnd
