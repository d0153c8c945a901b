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
  bool paced() const { return options_.framesPerSecond > 0; }

  // RTP frames due by `now` and not yet appended (paced streams only).
  std::uint64_t due(Clock::time_point now) const;
  // When the next RTP frame falls due (paced streams only).
  Clock::time_point nextDue() const;

  // Appends up to `maxRtp` RTP frames (with their RTCP, garbage and injected bytes) until `out`
  // reaches `byteGoal`, the session's frame limit or the mid-frame close point.
  void append(std::string& out, std::uint64_t maxRtp, std::size_t byteGoal, Tally& tally);

  // The media some cameras write before the PLAY answer: a sender report, then `earlyFrames`
  // RTP frames numbered as the stream's first (the stream after PLAY goes on from them).
  void appendEarly(std::string& out, Tally& tally);

  // Bytes one frame with its extras may add beyond a byte goal.
  std::size_t maxFrameBytes() const;

  std::uint16_t sequence() const { return seq_; }
  std::uint32_t timestamp() const { return timestamp_; }
  std::uint32_t ssrc() const { return ssrc_; }

 private:
  void appendRtp(std::string& out, std::uint64_t sentNs);
  void appendGarbage(std::string& out) const;
  bool atCutPoint() const { return options_.closeMidFrameAfter && frames_ >= options_.closeMidFrameAfter; }

  StreamOptions options_;
  std::uint16_t seq_;
  std::uint32_t timestamp_;
  std::uint32_t ssrc_;
  bool started_ = false, cut_ = false;
  Clock::time_point start_{};
  std::uint64_t frames_ = 0;  // whole frames of both channels appended on this connection
  std::uint64_t rtp_ = 0;     // of which RTP
  unsigned sinceRtcp_ = 0;
};

}  // namespace vrqnd::peers::detail
