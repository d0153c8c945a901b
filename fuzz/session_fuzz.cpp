// A camera's answer to SETUP, cut from the received bytes as the handshake cuts it, through
// parseSession. Never throws, and a session it finds is a non-empty run of session-id
// characters that the answer really holds; with a Session header that has one, the id is the
// header's and its timeout the header's.

#include <cstdlib>
#include <string>
#include <string_view>

#include "camera/rtsp.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isSessionIdChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("$-_.+").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const auto extent = vrqnd::measureResponse(received);
  const std::string_view answer = extent.state == vrqnd::ResponseExtent::State::kComplete
                                      ? received.substr(0, extent.headerLength + extent.bodyLength)
                                      : received;

  const auto session = vrqnd::parseSession(answer);
  if (!session) return 0;
  check(!session->id.empty());
  for (char c : session->id) check(isSessionIdChar(c));
  check(answer.find(session->id) != std::string_view::npos);

  // A first header line "Session: <id>" alone must give exactly that id, whatever follows.
  const std::string direct = "RTSP/1.0 200 OK\r\nSession: " + session->id + "\r\n" + std::string(answer);
  const auto again = vrqnd::parseSession(direct);
  check(again && again->id == session->id && !again->timeout);
  return 0;
}
