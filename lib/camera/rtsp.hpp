#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text.hpp"

namespace vrqnd {

inline constexpr std::size_t kMaxResponseHeader = 64 * 1024;
// A larger body is not an answer's: a camera's answers carry at most an SDP or a few parameters.
inline constexpr std::size_t kMaxResponseBody = 1024 * 1024;

// Everything one request carries, byte for byte as the camera expects it. Headers go out in this
// order, each only when set; every request a session sends is one of these.
struct RequestFields {
  std::string_view method{}, uri{};
  std::int64_t seq = 0;
  bool acceptSdp = false;            // "Accept: application/sdp"
  std::string_view authorization{};  // a whole "Authorization: ...\r\n" line, or nothing
  std::string_view session{};        // the session id, or nothing
  std::string_view extra{};          // further header lines (Transport, Range), each ending in CR LF
};
std::string buildRequest(const RequestFields& fields);

inline constexpr std::string_view kPlayRange = "Range: npt=0.000-\r\n";
inline constexpr std::string_view kInterleavedTransport =
    "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";

// The status code of a response ("RTSP/1.0 401 Unauthorized" gives 401), or 0.
int responseStatus(std::string_view response);
// The status line without its line end.
std::string_view responseStatusLine(std::string_view response);

// Where a response at the start of `bytes` ends: its header block (status line, headers,
// empty line) and the Content-Length body after it.
struct ResponseExtent {
  enum class State { kIncomplete, kComplete, kTooLarge } state = State::kIncomplete;
  std::size_t headerLength = 0;
  std::size_t bodyLength = 0;
};
ResponseExtent measureResponse(std::string_view bytes, std::size_t headerLimit = kMaxResponseHeader);

// What the bytes read while waiting for a handshake answer start with: an interleaved frame
// ('$', channel, 16-bit length, payload) that some cameras send before or between answers, the
// whole answer with its body, neither yet, or an answer too large to take.
struct AnswerPiece {
  enum class Kind { kNeedMore, kFrame, kAnswer, kTooLarge } kind = Kind::kNeedMore;
  std::size_t length = 0;  // of the frame or the answer
  bool operator==(const AnswerPiece&) const = default;
};
AnswerPiece nextAnswerPiece(std::string_view bytes, std::size_t maxBody);

// Calls fn(name, value) for each header line of a response's header block.
template <typename Fn>
void forEachHeader(std::string_view response, Fn&& fn);

struct AuthChallenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case
  const std::string* Param(std::string_view name) const;
};

// Every well-formed challenge of the response's WWW-Authenticate headers, in order.
std::vector<AuthChallenge> parseAuthChallenges(std::string_view response);

struct DigestChallenge {
  std::string realm, nonce;
  bool operator==(const DigestChallenge&) const = default;
};
// The first Digest challenge with a realm and a nonce; failing that, the camera's own
// one-line form `Digest realm="...",nonce="..."` found anywhere in the text.
std::optional<DigestChallenge> parseChallenge(std::string_view response);

struct SessionHeader {
  std::string id;
  std::optional<std::int64_t> timeout;
  bool operator==(const SessionHeader&) const = default;
};
// The session-id of the Session header (letters, digits and $-_.+); failing that, the digits
// after the first "Session: " in the text.
std::optional<SessionHeader> parseSession(std::string_view response);

// The interleaved channels of a session, first to last: media on any other is not the session's.
struct InterleavedChannels {
  std::uint8_t first = 0, last = 1;  // as the SETUP asks for them
  bool Contains(std::uint8_t channel) const { return channel >= first && channel <= last; }
  bool operator==(const InterleavedChannels&) const = default;
};
// The channels of the first "interleaved=" parameter of the Transport header ("interleaved=2-3",
// or one channel alone, "interleaved=4", which is 4 for RTP and 5 for its RTCP); nothing without
// one, or when it is not such a range.
std::optional<InterleavedChannels> parseInterleaved(std::string_view response);

// PLAY is accepted on the first 15 characters of its answer.
bool playAccepted(std::string_view response);

// ---- implementation of the template ----
template <typename Fn>
void forEachHeader(std::string_view response, Fn&& fn) {
  auto eol = response.find('\n');
  if (eol == std::string_view::npos) return;
  std::size_t pos = eol + 1;  // past the status line
  while (pos < response.size()) {
    eol = response.find('\n', pos);
    std::string_view line = response.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      fn(trimWhitespace(line.substr(0, colon)), trimWhitespace(line.substr(colon + 1)));
    }
    if (eol == std::string_view::npos) return;
    pos = eol + 1;
  }
}

}  // namespace vrqnd
