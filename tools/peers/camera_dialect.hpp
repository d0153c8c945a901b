#pragma once

// How a fake camera connection answers requests: the original camera's script or a
// standards-conforming server. A dialect sees one request at a time and says what to do;
// the connection does the writing, the counting and the closing.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/fake_camera.hpp"
#include "peers/rtp_source.hpp"

namespace vrqnd::peers::detail {

struct Answer {
  std::string text;
  bool handshake = false;    // split under splitAnswers
  bool play = false;         // counts as a handshake once written
  bool startStream = false;  // the RTP source starts once it is written
  bool setup = false;        // an accepted SETUP: early media may follow it
  std::chrono::steady_clock::time_point due{};  // not written before (a slow camera)
};

// What a dialect makes of one request.
struct Reaction {
  std::vector<Answer> answers;
  std::vector<std::string> errors;  // each names what was wrong, without the connection
  bool close = false;               // close the connection instead of answering
  bool keepAlive = false, teardown = false, challenge = false;
  bool expired = false;  // the challenge replaces a nonce that was used up
};

// The URIs a camera at one address expects.
struct CameraUris {
  std::string bios, full;
};

class CameraDialect {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~CameraDialect() = default;
  // `stream` is the connection's RTP source, for answers that name where it stands.
  virtual Reaction handle(const std::string& request, const RtpSource& stream) = 0;
  // Whether the client may send interleaved frames (its RTCP) between requests.
  virtual bool takesInterleaved() const { return false; }
  // The time of the last request of a session that expires when idle; nothing without one.
  virtual std::optional<Clock::time_point> idleSince() const { return std::nullopt; }
};

std::unique_ptr<CameraDialect> makeOriginalScript(const CameraOptions& options, const CameraUris& uris);
std::unique_ptr<CameraDialect> makeStandardsServer(const CameraOptions& options, const CameraUris& uris);

}  // namespace vrqnd::peers::detail
