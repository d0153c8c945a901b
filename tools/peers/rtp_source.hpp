#pragma once

// The RTP source of one fake camera connection: numbering, pacing, RTCP and the stream faults.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "peers/fake_camera.hpp"

namespace vrqnd::peers::detail {

// What one write carries, so the stats lock is taken once per write.
struct Tally {
  std::uint64_t frames = 0, rtcp = 0, bytes = 0;
  std::uint64_t pictures = 0;  // video: pictures whose last packet was appended
  std::uint64_t early = 0;  // of frames, those written before the PLAY answer
};

class RtpSource {
 public:
  using Clock = std::chrono::steady_clock;

  // Each connection is a source of its own, with its own SSRC, as a camera's sessions are.
  RtpSource(const StreamOptions& options, std::uint16_t firstSequence, std::uint32_t firstTimestamp,
            std::uint32_t ssrc);

  void start(Clock::time_point now);
  void stop() { started_ = false; }
  // Started, not stopped, the session's frame limit not reached and no frame cut short.
  bool streaming() const;
  // Half a frame was written: the connection closes after this write.
  bool cut() const { return cut_; }
  bool paced() const { return options_.framesPerSecond > 0 || video(); }
  bool video() const { return options_.picturesPerSecond > 0; }

  // RTP frames (video: pictures) due by `now` and not yet appended (paced streams only).
  std::uint64_t due(Clock::time_point now) const;
  // When the next RTP frame (video: picture) falls due (paced streams only).
  Clock::time_point nextDue() const;

  // Appends up to `maxRtp` RTP frames (video: whole pictures, each with its packets and the
  // sender report due before it), with their RTCP, garbage and injected bytes, until `out`
  // reaches `byteGoal`, the session's frame limit or the mid-frame close point.
  void append(std::string& out, std::uint64_t maxRtp, std::size_t byteGoal, Tally& tally);

  // Video: the RTP payload bytes of picture `index` (from 0): a key frame at every multiple
  // of the GOP, eight times the others, so that a GOP carries the bitrate's bytes.
  std::size_t pictureBytes(std::uint64_t index) const;
  // Video: the RTP timestamp of picture `index`.
  std::uint32_t pictureTimestamp(std::uint64_t index) const;
  // Video: the pictures of one GOP.
  unsigned gop() const;

  // The media some cameras write before the PLAY answer: a sender report, then `earlyFrames`
  // RTP frames numbered as the stream's first (the stream after PLAY goes on from them).
  void appendEarly(std::string& out, Tally& tally);

  // Bytes one frame with its extras may add beyond a byte goal.
  std::size_t maxFrameBytes() const;

  std::uint16_t sequence() const { return seq_; }
  std::uint32_t timestamp() const { return timestamp_; }
  std::uint32_t ssrc() const { return ssrc_; }

 private:
  // One RTP frame of `size` bytes, header included, at the current timestamp.
  void appendRtp(std::string& out, std::uint64_t sentNs, std::size_t size, bool marker = false);
  // Counts a whole frame of `bytes` and adds the garbage and injected bytes due after it.
  void afterFrame(std::string& out, std::size_t bytes, Tally& t);
  void appendPicture(std::string& out, std::uint64_t sentNs, Tally& t);
  // A sender report from this source: `ntp` as its NTP time, the current RTP timestamp, and
  // the RTP packets and payload octets sent so far.
  void appendSenderReport(std::string& out, std::uint64_t ntp);
  void appendGarbage(std::string& out) const;
  bool atCutPoint() const { return options_.closeMidFrameAfter && frames_ >= options_.closeMidFrameAfter; }

  StreamOptions options_;
  std::uint16_t seq_;
  std::uint32_t timestamp_;
  const std::uint32_t firstTimestamp_;
  std::uint32_t ssrc_;
  bool started_ = false, cut_ = false;
  Clock::time_point start_{};
  std::uint64_t frames_ = 0;  // whole frames of both channels appended on this connection
  std::uint64_t rtp_ = 0;     // of which RTP
  std::uint64_t pictures_ = 0;   // video: pictures begun
  std::uint64_t rtpOctets_ = 0;  // RTP payload bytes, for the sender reports
  unsigned sinceRtcp_ = 0;
};

}  // namespace vrqnd::peers::detail
