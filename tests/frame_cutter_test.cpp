/*
 * Checks how a byte stream is cut into '$' frames and counts of bytes passed over, whatever the
 * sizes it arrives in. cut() plays the reader: it appends a chunk to a pending buffer, asks one
 * FrameCutter again and again until it needs more, and drops the bytes each answer consumed. The
 * result is a list of Piece values, compared whole with the list a table row expects. The rows run
 * with the stream in one chunk and again in random chunks, and a separate test covers a header
 * that does not end.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "camera/frame_cutter.hpp"

namespace vrqnd {
namespace {

using namespace std::string_literals;

// What a reader hands on: frames, and "get rid of" counts, in stream order.
struct Piece {
  // Tells which of the other two fields counts. The helpers below leave the unused one empty or 0,
  // because the defaulted comparison looks at all three.
  bool frame;
  std::string bytes;   // the frame
  std::size_t count;   // the skip count
  bool operator==(const Piece&) const = default;
  friend void PrintTo(const Piece& p, std::ostream* os) {
    if (p.frame) *os << "frame(" << p.bytes.size() << " bytes)";
    else *os << "skip(" << p.count << ")";
  }
};

Piece frame(std::string b) { return {true, std::move(b), 0}; }
Piece skip(std::size_t n) { return {false, {}, n}; }

// The length takes two bytes, high byte first: a payload of 3000 gives 0x0B 0xB8, and 65535 is the
// most they can express. With the four header bytes, a payload of 5 makes a frame of 9.
std::string interleaved(unsigned char channel, const std::string& payload) {
  std::string f = {'$', static_cast<char>(channel), static_cast<char>(payload.size() >> 8),
                   static_cast<char>(payload.size() & 0xff)};
  return f + payload;
}

// Feeds `stream` in chunks of the given sizes (cycled), keeping unconsumed bytes as the reader does.
std::vector<Piece> cut(const std::string& stream, const std::vector<std::size_t>& chunks,
                       InterleavedChannels channels = {}) {
  FrameCutter cutter(channels);
  std::vector<Piece> out;
  std::string pending;
  std::size_t pos = 0, i = 0;
  while (pos < stream.size()) {
    const std::size_t n = std::min(chunks[i++ % chunks.size()], stream.size() - pos);
    pending.append(stream, pos, n);
    pos += n;
    for (;;) {
      // Built anew on each turn, because append() and erase() change the string the span points
      // into.
      std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size());
      auto c = cutter.Next(in);
      // offset and length count from the start of pending, so the frame is copied out before the
      // consumed bytes are erased.
      if (c.kind == FrameCutter::Cut::Kind::kFrame) out.push_back(frame(pending.substr(c.offset, c.length)));
      if (c.kind == FrameCutter::Cut::Kind::kSkipped) out.push_back(skip(c.skipped));
      // Comes before the check for kNeedMore, so bytes consumed by that answer leave the buffer
      // too.
      pending.erase(0, c.consumed);
      if (c.kind == FrameCutter::Cut::Kind::kNeedMore) break;
    }
  }
  return out;
}

// total must be at least 50, the 46 bytes of head and 4 of tail; less would wrap the unsigned
// subtraction to a huge pad length. For 120 it adds 70 letters.
std::string response(std::size_t total) {
  // A keep-alive answer of exactly `total` bytes, without '$'.
  std::string head = "RTSP/1.0 200 OK\r\nCSeq: 6\r\nServer: cam\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  head.append(total - head.size() - tail.size(), 'p');
  return head + tail;
}

struct Case {
  const char* name;
  std::string stream;
  std::vector<Piece> expected;
  InterleavedChannels channels{};  // as the SETUP answer named them
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const std::string kFive = interleaved(0, "abcde");
const std::string kBig = interleaved(0, std::string(3000, 'B'));
const std::string kSmall = interleaved(0, std::string(100, 's'));

const std::string kPriced = "RTSP/1.0 200 OK\r\nCSeq: 7\r\nX-Price: $5\r\n\r\n";
// The six-byte body reads like a frame on channel 1 with a one-byte payload, so ignoring
// Content-Length would deliver it.
const std::string kWithBody = "RTSP/1.0 200 OK\r\nContent-Length: 6\r\n\r\n$\x01\x00\x01zz"s;

// '$' followed by channels nobody set up and lengths that would swallow what follows.
const std::string kStrayMarkers = "ab$\x47\xff\xff"s + "cd$\x02\x10\x00$\xff\x00\x05"s + "e";
// An answer whose body would be the next terabyte of the stream, and one just over the limit.
const std::string kTerabyteBody = "RTSP/1.0 200 OK\r\nCSeq: 9\r\nContent-Length: 1099511627776\r\n\r\n";
const std::string kOverLimitBody = "RTSP/1.0 200 OK\r\nContent-Length: 1048577\r\n\r\n";
// The largest body an answer may carry is skipped whole, frames inside it included.
const std::string kLimitBody =
    "RTSP/1.0 200 OK\r\nContent-Length: 1048576\r\n\r\n" + interleaved(0, std::string(1048572, 'x'));
const std::string kOnTwo = interleaved(2, "rtp-on-2");
const std::string kOnThree = interleaved(3, "rtcp-3");
const InterleavedChannels kTwoThree{2, 3};

// A skip count is the bytes passed over less four, stopping at zero: ten stray bytes give 6, two
// give 0. Stray bytes after the last frame give no count. The constants above are built at run
// time in order of definition, so the rows must stay below them.
const Case kCases[] = {
    {"nine_byte_frame", kFive, {frame(kFive)}},
    {"empty_payload", interleaved(0, ""), {frame(interleaved(0, ""))}},
    {"large_then_smaller", kBig + kSmall, {frame(kBig), frame(kSmall)}},
    {"largest_payload",
     interleaved(0, std::string(65535, 'L')),
     {frame(interleaved(0, std::string(65535, 'L')))}},
    {"response_of_120_bytes", response(120) + kFive, {skip(116), frame(kFive)}},
    {"four_stray_bytes", "wxyz" + kFive, {skip(0), frame(kFive)}},
    {"ten_stray_bytes", "0123456789" + kFive, {skip(6), frame(kFive)}},
    {"two_stray_bytes_keep_the_frame", "wx" + kFive, {skip(0), frame(kFive)}},
    {"dollar_inside_a_response", kPriced + kFive, {skip(kPriced.size() - 4), frame(kFive)}},
    {"response_with_body_containing_dollar", kWithBody + kFive, {skip(kWithBody.size() - 4), frame(kFive)}},
    {"response_then_garbage", response(120) + "junk" + kFive, {skip(120), frame(kFive)}},
    {"channel_one", interleaved(1, "rtcp!"), {frame(interleaved(1, "rtcp!"))}},
    {"partial_frame_at_end_not_delivered", kFive + kSmall.substr(0, 50), {frame(kFive)}},
    {"garbage_at_end_not_reported", kFive + "trailing", {frame(kFive)}},
    {"dollar_naming_another_channel_is_a_stray_byte",
     kStrayMarkers + kFive + kSmall,
     {skip(kStrayMarkers.size() - 4), frame(kFive), frame(kSmall)}},
    {"stray_markers_right_after_a_frame",
     kFive + kStrayMarkers + kFive,
     {frame(kFive), skip(kStrayMarkers.size() - 4), frame(kFive)}},
    {"frame_on_another_channel_is_skipped", interleaved(2, "abc") + kFive, {skip(3), frame(kFive)}},
    {"channels_the_answer_named", kOnTwo + kOnThree, {frame(kOnTwo), frame(kOnThree)}, kTwoThree},
    {"channel_zero_when_the_answer_named_others",
     kFive + kOnTwo,
     {skip(kFive.size() - 4), frame(kOnTwo)},
     kTwoThree},
    {"one_channel_named",
     interleaved(4, "only") + interleaved(5, "next") + interleaved(4, "again"),
     {frame(interleaved(4, "only")), skip(interleaved(5, "next").size() - 4), frame(interleaved(4, "again"))},
     {4, 4}},
    {"terabyte_content_length_is_stray_bytes",
     kTerabyteBody + kFive + kSmall,
     {skip(kTerabyteBody.size() - 4), frame(kFive), frame(kSmall)}},
    {"content_length_over_a_mebibyte_is_stray_bytes",
     kOverLimitBody + kFive,
     {skip(kOverLimitBody.size() - 4), frame(kFive)}},
    {"content_length_of_a_mebibyte_is_skipped_whole",
     kLimitBody + kFive,
     {skip(kLimitBody.size() - 4), frame(kFive)}},
};

class FrameCutting : public ::testing::TestWithParam<Case> {};

// 2 MiB is more than the longest row, kLimitBody plus kFive at 1,048,629 bytes, so each stream
// goes in as one chunk.
TEST_P(FrameCutting, WholeStreamAtOnce) {
  EXPECT_EQ(cut(GetParam().stream, {1 << 21}, GetParam().channels), GetParam().expected);
}

TEST_P(FrameCutting, AnyChunkingGivesTheSameResult) {
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::size_t> sizes;
    // Rounds 0 to 9 use chunks of 1 to 7 bytes, small enough to split a four-byte header; the rest
    // go up to 4000.
    for (int k = 0; k < 16; ++k) sizes.push_back(1 + rng() % (round < 10 ? 7 : 4000));
    EXPECT_EQ(cut(GetParam().stream, sizes, GetParam().channels), GetParam().expected) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FrameCutting, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameCutting, OversizedResponseHeaderFallsBackToByteScan) {
  // No end of headers within 64 KiB: skipped byte by byte up to the next '$'.
  const std::string junk = "RTSP/1.0 200 OK\r\n" + std::string(70000, 'h');
  // The junk is 17 + 70,000 bytes, so one count of 70,013 is expected although it arrives over
  // many chunks.
  EXPECT_EQ(cut(junk + kFive, {4096}), (std::vector<Piece>{skip(junk.size() - 4), frame(kFive)}));
}

}  // namespace
}  // namespace vrqnd
