#include "camera/frame_cutter.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "camera/rtsp.hpp"

namespace vrqnd {

namespace {
constexpr std::uint8_t kMarker = '$';
constexpr std::string_view kResponseStart = "RTSP/";
// The first four bytes of a skipped run are the header that failed the marker test and are
// not counted.
constexpr std::size_t kUncounted = 4;
}  // namespace

FrameCutter::Cut FrameCutter::Next(std::span<const std::uint8_t> input) {
  std::size_t pos = 0;
  const std::size_t size = input.size();
  for (;;) {
    if (bodyToSkip_ > 0) {
      const std::size_t n = std::min(bodyToSkip_, size - pos);
      bodyToSkip_ -= n;
      skipped_ += n;
      pos += n;
      if (bodyToSkip_ > 0) return {Cut::Kind::kNeedMore, pos};
    }
    if (pos == size) return {Cut::Kind::kNeedMore, pos};

    if (input[pos] == kMarker) {
      if (size - pos < 2) return {Cut::Kind::kNeedMore, pos};
      // A '$' that names a channel the session did not set up is a stray byte: taking it for a
      // frame would swallow the frames behind it.
      if (channels_.Contains(input[pos + 1])) {
        if (skipping_) {
          Cut cut{Cut::Kind::kSkipped, pos};
          cut.skipped = skipped_ > kUncounted ? skipped_ - kUncounted : 0;
          skipping_ = false;
          skipped_ = 0;
          return cut;
        }
        if (size - pos < 4) return {Cut::Kind::kNeedMore, pos};
        const std::size_t length = 4 + (std::size_t{input[pos + 2]} << 8 | input[pos + 3]);
        if (size - pos < length) return {Cut::Kind::kNeedMore, pos};
        return {Cut::Kind::kFrame, pos + length, pos, length};
      }
    }

    skipping_ = true;
    if (input[pos] == 'R') {
      const std::size_t have = std::min(size - pos, kResponseStart.size());
      const std::string_view text(reinterpret_cast<const char*>(input.data()) + pos, size - pos);
      if (text.substr(0, have) == kResponseStart.substr(0, have)) {
        if (have < kResponseStart.size()) return {Cut::Kind::kNeedMore, pos};
        const ResponseExtent extent = measureResponse(text);
        if (extent.state == ResponseExtent::State::kIncomplete && extent.headerLength == 0) {
          return {Cut::Kind::kNeedMore, pos};
        }
        // A body larger than any answer's is no answer's: skipping it would drop the frames in it.
        if (extent.headerLength > 0 && extent.bodyLength <= kMaxResponseBody) {
          // Skip the whole response, so a '$' inside it cannot start a frame.
          skipped_ += extent.headerLength;
          bodyToSkip_ = extent.bodyLength;
          Cut cut{Cut::Kind::kResponse, pos + extent.headerLength, pos, extent.headerLength};
          return cut;
        }
        // A header block, or a body, too large for a response: stray bytes like any other.
      }
    }
    // Byte by byte up to the next marker or possible response.
    ++pos;
    ++skipped_;
    while (pos < size && input[pos] != kMarker && input[pos] != 'R') {
      ++pos;
      ++skipped_;
    }
  }
}

}  // namespace vrqnd
