// A camera's answer to PLAY as the handshake reads it: measureResponse finds where the answer
// ends in the bytes received so far, and playAccepted judges it.
// - playAccepted is exactly "starts with RTSP/1.0 200 OK";
// - the extent is the first header end within the header limit plus the Content-Length
//   body, and a complete extent is already complete on the shortest prefix that holds it, and
//   the same there (the handshake measures every time more bytes arrive);
// - more than the header limit with no header end is "too large", never "incomplete".
//
// Input: [header limit selector] then the received bytes.

#include <cstdlib>
#include <string_view>

#include "camera/rtsp.hpp"

namespace {

using vrqnd::ResponseExtent;

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t firstHeaderEnd(std::string_view text) {
  const auto crlf = text.find("\r\n\r\n");
  const auto lf = text.find("\n\n");
  std::size_t end = std::string_view::npos;
  if (crlf != std::string_view::npos) end = crlf + 4;
  if (lf != std::string_view::npos && (end == std::string_view::npos || lf + 2 < end)) end = lf + 2;
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A small limit now and then, so the "too large" edge is reached with short inputs.
  const std::size_t limit = data[0] < 128 ? vrqnd::kMaxResponseHeader : 1 + data[0] % 128;
  const std::string_view received(reinterpret_cast<const char*>(data) + 1, size - 1);

  check(vrqnd::playAccepted(received) == received.starts_with("RTSP/1.0 200 OK"));

  const ResponseExtent e = vrqnd::measureResponse(received, limit);
  const std::size_t end = firstHeaderEnd(received.substr(0, limit));
  if (end == std::string_view::npos) {
    check(e.headerLength == 0 && e.bodyLength == 0);
    check(e.state == (received.size() >= limit ? ResponseExtent::State::kTooLarge
                                                : ResponseExtent::State::kIncomplete));
    return 0;
  }
  check(e.headerLength == end);
  check(e.state != ResponseExtent::State::kTooLarge);
  const std::size_t total = e.headerLength + e.bodyLength;
  check((e.state == ResponseExtent::State::kComplete) == (total <= received.size()));
  if (e.state != ResponseExtent::State::kComplete) return 0;

  const std::string_view answer = received.substr(0, total);
  const ResponseExtent shortest = vrqnd::measureResponse(answer, limit);
  check(shortest.state == ResponseExtent::State::kComplete);
  check(shortest.headerLength == e.headerLength && shortest.bodyLength == e.bodyLength);
  check(vrqnd::measureResponse(answer.substr(0, total - 1), limit).state != ResponseExtent::State::kComplete);
  check(vrqnd::playAccepted(answer) == vrqnd::playAccepted(received) || total < 15);
  return 0;
}
