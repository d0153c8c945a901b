#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "camera/rtsp.hpp"

namespace vrqnd {

// Cuts the interleaved byte stream ('$', channel, 16-bit big-endian length, payload) into
// frames. Bytes between frames are skipped: an RTSP response ("RTSP/...") whole, with its
// Content-Length body, anything else byte by byte up to the next '$' that names one of the
// session's channels. A '$' naming another channel, and an answer whose body would be larger
// than any answer's, are skipped as any other stray bytes.
class FrameCutter {
 public:
  struct Cut {
    enum class Kind {
      kNeedMore,  // nothing more can be cut from the bytes given
      kFrame,     // a whole frame at [offset, offset + length)
      kSkipped,   // a run of skipped bytes ended; `skipped` is the count to report
      kResponse,  // a response's header block at [offset, offset + length) is being skipped
    } kind = Kind::kNeedMore;
    std::size_t consumed = 0;  // bytes of the input done with, the piece included
    std::size_t offset = 0;
    std::size_t length = 0;
    std::size_t skipped = 0;
  };

  explicit FrameCutter(InterleavedChannels channels = {}) : channels_(channels) {}

  // Examines the unconsumed input; the caller drops `consumed` bytes and calls again.
  Cut Next(std::span<const std::uint8_t> input);

 private:
  InterleavedChannels channels_;
  bool skipping_ = false;
  std::size_t skipped_ = 0;      // bytes skipped in the current run
  std::size_t bodyToSkip_ = 0;   // body bytes of a skipped response not seen yet
};

}  // namespace vrqnd
