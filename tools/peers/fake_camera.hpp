#pragma once

// A loopback RTSP camera for exercising the bridge: it answers the bridge's digest-auth
// handshake, checks every request byte for byte, and streams interleaved RTP whose payload
// lets the receiving side detect loss, reordering, corruption and delay.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vrqnd::peers {

enum class Dialect {
  kOriginal,   // the original camera: every request checked byte for byte
  kStandards,  // a standards-conforming camera: requests checked for meaning
};

// The original camera's script, and the faults it can be told to commit.
struct ScriptOptions {
  bool strict = true;               // compare every request with the expected bytes; close on mismatch
  bool silentHandshake = false;     // accept and read, never answer
  std::string challengeOverride;    // if set, the whole answer to the first OPTIONS
  std::string setupAnswerOverride;  // if set, the whole SETUP answer
  std::string playAnswerOverride;   // if set, the whole PLAY answer (streams only if "RTSP/1.0 200")
};

// How DESCRIBE names the base URL, in the forms real cameras send.
enum class ContentBase {
  kRequestUrlSlash,  // the request URL, query included, with a trailing "/"
  kRequestUrl,       // the request URL as it is, no trailing "/"
  kWithoutPort,      // rtsp://<host>/<path and query>/
  kWithoutScheme,    // <host>:<port>/<path and query>/
  kNone,             // no Content-Base: the request URL is the base
};

// The standards-conforming camera. OPTIONS goes unchallenged until a session exists; DESCRIBE,
// SETUP, PLAY, TEARDOWN, GET_PARAMETER (and OPTIONS once set up) need an Authorization made for
// that request's own method and URI; DESCRIBE answers `contentBase` and an SDP whose video is
// `trackControl`. SETUP is expected where such a camera serves the track: an absolute control
// as it is, "*" the base itself, else the base with the control appended after a "/" (a base
// without scheme read as rtsp://). PLAY and TEARDOWN are expected at <fullUri> or the base,
// each with or without a trailing "/".
struct StandardsOptions {
  std::string trackControl = "stream=0";
  ContentBase contentBase = ContentBase::kRequestUrlSlash;
  // With it the Session header carries ";timeout=T" (instead of sessionSuffix) and a session
  // without any request for T seconds is closed, as real cameras do; 0: sessionSuffix, no limit.
  unsigned sessionTimeout = 0;
  std::uint64_t staleOnKeepAlive = 0;  // answer the Nth keep-alive 401 stale=true with a new nonce
  // After N authorized requests the password changes (someone changed it on the camera) and the
  // nonce with it: every later request is refused. 0: never.
  std::uint64_t passwordChangeAfter = 0;
  // Offers RTP over UDP alone, as some servers do: every SETUP is answered 461.
  bool udpOnly = false;
};

// What the standards-conforming camera offers and checks in its challenges; the nonce's expiry
// applies to the original camera as well.
struct DigestOptions {
  std::string algorithm = "MD5";  // MD5, MD5-sess, SHA-256, SHA-256-sess; "": not named (MD5)
  bool qop = true;                // offer qop="auth": nc (rising per nonce) and cnonce are then required
  std::string opaque;             // empty: a random one per connection
  bool basicOnly = false;         // offer Basic alone
  bool basicToo = false;          // offer Basic before Digest; answering with Basic is an error
  // A nonce is good for this many authorized requests; the next one made with it is refused
  // with 401 and a new nonce, stale=true or not as `staleOnExpiry` says. 0: never expires. The
  // original camera counts its authorized OPTIONS and refuses only keep-alives, in its own
  // challenge form; after that it expects each request authorized for its own method and URI.
  std::uint64_t nonceUses = 0;
  bool staleOnExpiry = true;
};

// Media some cameras write before they answer PLAY: an RTCP sender report, then RTP frames.
enum class EarlyMedia {
  kNone,
  kBeforePlayAnswer,  // in the same write as the PLAY answer, ahead of it
  kAfterSetupAnswer,  // right after the SETUP answer, before PLAY is even asked for
};

// The RTP source of each connection, and the faults of its stream.
struct StreamOptions {
  std::size_t payloadSize = 1400;        // RTP packet bytes inside each interleaved frame, 20..65535
  double framesPerSecond = 0;            // RTP frames per second; 0: as fast as the connection takes them
  std::uint64_t framesPerSession = 0;    // 0: unlimited; else stop sending (connection stays) after N
  unsigned rtcpEvery = 0;                // one RTCP frame after every N RTP frames; 0: none
  bool framesWithPlayAnswer = false;     // first frames in the same write as the PLAY answer
  int firstSequence = -1;                // first RTP sequence number of a connection; <0: random
  std::uint64_t closeMidFrameAfter = 0;  // after N frames write half of the next one and close
  std::size_t garbageEvery = 0, garbageBytes = 0;  // after every Nth frame, that many bytes without '$'
  // After every Nth frame these bytes verbatim (an answer nobody asked for, a burst of junk); 0: never.
  std::size_t injectEvery = 0;
  std::string injectBytes;
  EarlyMedia earlyMedia = EarlyMedia::kNone;
  unsigned earlyFrames = 3;  // RTP frames after the early sender report
  // The channel of RTP, RTCP on the next; the SETUP answer's Transport names both.
  std::uint8_t channel = 0;
  bool closeAfterPlay = false;  // close the connection once the PLAY answer (and its frames) is written
  // Video as an encoder makes it, instead of evenly paced frames (payloadSize, framesPerSecond
  // and rtcpEvery then do not apply): pictures at this rate, `bitrate` bits a second of them, a
  // key frame every `gop` pictures about eight times the size of the others; each picture cut
  // into RTP packets of at most kVideoPacket bytes, the marker bit on the last, one RTP
  // timestamp (90 kHz) per picture, all of them written as one burst when the picture is due;
  // an RTCP sender report every second. 0: no video.
  double picturesPerSecond = 0;
  double bitrate = 0;
  unsigned gop = 0;  // 0: one key frame a second
};

// The largest RTP packet of a video picture, header included.
inline constexpr std::size_t kVideoPacket = 1400;

struct CameraOptions {
  // Where the camera listens, a loopback address (127.0.0.1 or ::1), and the host in the URIs
  // the bridge is expected to send (an IPv6 one in brackets).
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: ephemeral
  // The base URI the bridge is expected to name, when it reaches the camera through something
  // else (a TLS terminator: "rtsps://127.0.0.1:<its port>"); empty: rtsp://<host>:<port>.
  std::string uriBase;
  // Where the stream is served, path and query exactly as the bridge must ask for it; DESCRIBE,
  // SETUP and PLAY anywhere else are answered 404, as real cameras do.
  std::string path = "/cam/realmonitor?channel=1&subtype=0";
  std::string user = "admin", password = "secret";
  std::string realm = "Login to cam-sim";
  std::string nonce;  // empty: a fresh random nonce per connection
  std::string sessionId = "12345678", sessionSuffix = ";timeout=60";
  // No handshake: stream from the moment a connection is accepted, as the source of a plain
  // relay measured against the bridge.
  bool raw = false;
  bool splitAnswers = false;  // every handshake answer in two writes with a short pause between
  // A slow camera: each handshake answer is written this long after its request came, from the
  // `slowFrom`th request of a connection on (1: every one); 0: at once.
  std::chrono::milliseconds answerDelay{0};
  std::uint64_t slowFrom = 1;

  Dialect dialect = Dialect::kOriginal;
  ScriptOptions script;        // the original dialect only
  StandardsOptions standards;  // the standards dialect only
  DigestOptions digest;        // the standards dialect only, but for the nonce's expiry
  StreamOptions stream;
};

// Frame counters count interleaved frames of both channels, on all connections.
struct CameraStats {
  std::uint64_t connections = 0;
  std::uint64_t handshakes = 0;  // PLAY answers written
  std::uint64_t answers = 0;     // answers written, whole
  std::uint64_t framesSent = 0;  // whole frames written (RTP and RTCP)
  std::uint64_t rtcpSent = 0;    // of which RTCP
  std::uint64_t picturesSent = 0;  // video: pictures whose last packet was written
  std::uint64_t bytesSent = 0;   // bytes of those frames, 4-byte headers included
  std::uint64_t earlySent = 0;   // of framesSent, those written before a PLAY answer
  std::uint64_t keepAlives = 0;  // authorized OPTIONS (or, standards, GET_PARAMETER) after PLAY
  std::uint64_t teardowns = 0;   // standards: authorized ones only
  std::uint64_t challenges = 0;  // standards: 401 answers written
  std::uint64_t expiries = 0;    // standards: of those, refusals of a nonce used up
  std::uint64_t idleClosed = 0;  // standards: sessions closed after sessionTimeout without a request
  int openConnections = 0, maxOpenConnections = 0;
  std::vector<std::chrono::steady_clock::time_point> accepted;  // when each connection came (first 10000)
  std::vector<std::string> errors;    // strict mismatches and protocol surprises
  std::vector<std::string> requests;  // every request received, verbatim, in order (first 10000)
  // For each of those, the status line of its answer ("" when none), and how many frames and
  // answers the camera had written when it arrived: clocks that run with the stream and the
  // handshake.
  std::vector<std::string> statuses;
  std::vector<std::uint64_t> framesAtRequest;
  std::vector<std::uint64_t> answersAtRequest;
};

class FakeCamera {
 public:
  // Starts listening at once; throws if the port cannot be bound.
  explicit FakeCamera(CameraOptions options);
  ~FakeCamera();  // stops and joins
  FakeCamera(const FakeCamera&) = delete;
  FakeCamera& operator=(const FakeCamera&) = delete;

  std::uint16_t port() const;
  CameraStats stats() const;
  // Waits until `pred` holds for the stats (evaluated under the stats lock, so `pred` must
  // not call back into this camera). Returns whether it held before the timeout.
  bool waitFor(const std::function<bool(const CameraStats&)>& pred, std::chrono::milliseconds timeout) const;
  // Closes the listener and every connection, and joins the thread. Idempotent.
  void stop();

  // The URIs the camera expects in the bridge's requests.
  std::string biosUri() const;
  std::string fullUri() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrqnd::peers
