// camera-sim: a loopback RTSP camera for running the bridge by hand or from scripts.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cli.hpp"
#include "peers/fake_camera.hpp"
#include "peers/util.hpp"

namespace {

// Turns the command line into a CameraOptions, runs one FakeCamera with it until the duration is
// over or a signal comes, then prints counts and errors. The flag table writes straight into the
// options through references held by its callbacks, so the options must outlive parsing. Parsing
// has to finish before the camera starts, because serve takes a copy of the options and later
// changes would not reach it. The exit code is 0 when the camera recorded no errors, 1 when it
// did, and 2 when a flag is bad or the camera cannot listen.
constexpr std::string_view kHead = R"(usage: camera-sim [flags]
Listens on loopback and answers one bridge at a time with interleaved RTP over RTSP.
)";
constexpr std::string_view kTail = "Prints one summary line at the end; exits 1 if any request was wrong.\n";

// Sets the option fields of one fault and leaves the others alone, so repeated --fault flags add
// up, and the same fault given twice keeps the later value. An unknown name or a bad number ends
// the process through fail.
void applyFault(vrqnd::peers::CameraOptions& o, const std::string& fault) {
  using vrqnd::cli::fail;
  // Only the first '=' splits, so an answer text may contain more: "challenge=a=b" gives the name
  // "challenge" and the argument "a=b". Without '=' the position is npos, substr returns the whole
  // string as the name, and the argument is empty.
  auto equals = fault.find('=');
  std::string name = fault.substr(0, equals);
  std::string arg = equals == std::string::npos ? std::string() : fault.substr(equals + 1);
  if (name == "silent") {
    o.script.silentHandshake = true;
  } else if (name == "split") {
    o.splitAnswers = true;
  } else if (name == "close-mid-frame") {
    // toUnsigned refuses empty text, so a bare "close-mid-frame" exits with a message instead of
    // counting as 0.
    o.stream.closeMidFrameAfter = vrqnd::cli::toUnsigned("--fault close-mid-frame", arg);
  } else if (name == "garbage") {
    // "garbage=10:4" sets garbageEvery to 10 and garbageBytes to 4. Both halves must be whole
    // numbers: "10:" fails on the empty second half, and "10:4:2" fails because "4:2" is not read
    // to its end.
    auto colon = arg.find(':');
    if (colon == std::string::npos) fail("--fault garbage=EVERY:BYTES");
    o.stream.garbageEvery = vrqnd::cli::toUnsigned("--fault garbage", arg.substr(0, colon));
    o.stream.garbageBytes = vrqnd::cli::toUnsigned("--fault garbage", arg.substr(colon + 1));
  } else if (name == "challenge") {
    // Unescaping lets a shell argument carry header line breaks: the two characters \r become a
    // single CR byte.
    o.script.challengeOverride = vrqnd::cli::unescape(arg);
  } else if (name == "setup-answer") {
    o.script.setupAnswerOverride = vrqnd::cli::unescape(arg);
  } else if (name == "play-answer") {
    o.script.playAnswerOverride = vrqnd::cli::unescape(arg);
  } else {
    fail(fmt::format("unknown fault: {} (see --help)", fault));
  }
}

std::vector<vrqnd::cli::Flag> flags(vrqnd::peers::CameraOptions& o, bool& printRequests) {
  using namespace vrqnd::cli;
  using vrqnd::peers::ContentBase;
  using vrqnd::peers::Dialect;
  using vrqnd::peers::EarlyMedia;
  return {
      {"--path", "TEXT",
       "where the stream is served, path and query as written (default\n"
       "/cam/realmonitor?channel=1&subtype=0); DESCRIBE, SETUP, PLAY elsewhere: 404",
       text(o.path)},
      {"--uri-base", "URI",
       "the base URI the bridge is to name, when it comes through a TLS terminator\n"
       "(rtsps://127.0.0.1:PORT); default rtsp://HOST:PORT of this camera",
       text(o.uriBase)},
      {"--user", "NAME", "expected user name (default admin)", text(o.user)},
      {"--password", "TEXT", "expected password (default secret)", text(o.password)},
      {"--realm", "TEXT", "digest realm (default \"Login to cam-sim\")", text(o.realm)},
      {"--nonce", "TEXT", "fixed nonce (default: a fresh one per connection)", text(o.nonce)},
      {"--session-id", "TEXT", "RTSP session id (default 12345678)", text(o.sessionId)},
      {"--session-suffix", "TEXT", "appended to the Session header of SETUP (default \";timeout=60\")",
       text(o.sessionSuffix)},
      {"--size", "BYTES", "RTP packet size, 20..65535 (default 1400)",
       number(o.stream.payloadSize, 20, 65535)},
      {"--rate", "FPS", "RTP frames per second, 0: as fast as possible (default 0)",
       decimal(o.stream.framesPerSecond)},
      {"--video", "FPS",
       "video as an encoder makes it: FPS pictures a second, each cut into RTP packets of\n"
       "at most 1400 bytes (marker on the last, one timestamp per picture) and written as\n"
       "one burst; a sender report every second. --size, --rate and --rtcp-every then do\n"
       "not apply; needs --bitrate",
       decimal(o.stream.picturesPerSecond)},
      {"--bitrate", "MBIT", "video: megabits a second of pictures",
       [&o](std::string_view flag, const std::string& v) { o.stream.bitrate = toDouble(flag, v) * 1e6; }},
      {"--gop", "N", "video: a key frame, about eight times the others, every N pictures (default: FPS)",
       number(o.stream.gop, 1, 100000)},
      {"--frames", "N", "stop sending after N frames per connection (default: no limit)",
       number(o.stream.framesPerSession)},
      {"--rtcp-every", "N", "one RTCP frame after every N RTP frames (default: none)",
       number(o.stream.rtcpEvery)},
      {"--first-seq", "N", "first RTP sequence number (default: random per connection)",
       number(o.stream.firstSequence, 0, 65535)},
      {"--frames-with-play", "", "send the first frames in the same write as the PLAY answer",
       set(o.stream.framesWithPlayAnswer, true)},
      {"--early-media", "WHEN",
       "before-play | after-setup: an RTCP sender report and --early-frames RTP\n"
       "frames ahead of the PLAY answer, or right after the SETUP answer",
       [&o](std::string_view flag, const std::string& v) {
         if (v == "before-play") {
           o.stream.earlyMedia = EarlyMedia::kBeforePlayAnswer;
         } else if (v == "after-setup") {
           o.stream.earlyMedia = EarlyMedia::kAfterSetupAnswer;
         } else {
           fail(fmt::format("{}: before-play or after-setup", flag));
         }
       }},
      {"--early-frames", "N", "RTP frames of the early media (default 3)", number(o.stream.earlyFrames)},
      {"--answer-delay", "MS",
       "write each handshake answer MS milliseconds after its request (a slow camera)",
       [&o](std::string_view flag, const std::string& v) {
         o.answerDelay = std::chrono::milliseconds(toUnsigned(flag, v));
       }},
      {"--slow-from", "N", "the answer delay from the Nth request of a connection on (default 1)",
       number(o.slowFrom, 1)},
      {"--lax", "", "do not compare requests with the expected bytes", set(o.script.strict, false)},
      {"--print-requests", "", "print every request received (escaped) at the end", set(printRequests, true)},
      {"--fault", "NAME",
       "silent | split | close-mid-frame=N | garbage=EVERY:BYTES |\n"
       "challenge=TEXT | setup-answer=TEXT | play-answer=TEXT\n"
       "(TEXT takes \\r \\n \\t \\\\ escapes); may be repeated",
       [&o](std::string_view, const std::string& v) { applyFault(o, v); }},
      {"--nonce-uses", "N", "a nonce is good for N authorized requests, then refused with a new one",
       number(o.digest.nonceUses)},
      {"--no-stale-on-expiry", "", "refuse a used-up nonce without stale=true",
       set(o.digest.staleOnExpiry, false)},
      {"--standards", "",
       "a standards-conforming camera instead: requests checked for meaning, not\n"
       "bytes; OPTIONS unchallenged, every other request digest-authorized for its own\n"
       "method and URI, the track under its Content-Base. The flags below apply to it",
       set(o.dialect, Dialect::kStandards)},
      {"--algorithm", "NAME", "MD5 (default), MD5-sess, SHA-256, SHA-256-sess, or none (not named)",
       [&o](std::string_view, const std::string& v) {
         if (v != "none" && v != "MD5" && v != "MD5-sess" && v != "SHA-256" && v != "SHA-256-sess") {
           fail("--algorithm: MD5, MD5-sess, SHA-256, SHA-256-sess or none");
         }
         o.digest.algorithm = v == "none" ? "" : v;
       }},
      {"--no-qop", "", "offer no qop: answers without nc and cnonce", set(o.digest.qop, false)},
      {"--opaque", "TEXT", "opaque value (default: a fresh one per connection)", text(o.digest.opaque)},
      {"--basic", "", "offer Basic alone", set(o.digest.basicOnly, true)},
      {"--basic-too", "", "offer Basic before Digest (answering with Basic is an error)",
       set(o.digest.basicToo, true)},
      {"--stale-on-keep-alive", "N", "answer the Nth keep-alive 401 stale=true with a new nonce",
       number(o.standards.staleOnKeepAlive)},
      {"--track-control", "TEXT",
       "the video's a=control (default stream=0): relative, absolute (rtsp://...)\n"
       "or *; SETUP is expected where a camera serves it",
       text(o.standards.trackControl)},
      {"--content-base", "FORM",
       "how DESCRIBE names the base: request-url-slash (default), request-url,\n"
       "without-port, without-scheme, none",
       [&o](std::string_view flag, const std::string& v) {
         static const std::pair<std::string_view, ContentBase> kForms[] = {
             {"request-url-slash", ContentBase::kRequestUrlSlash},
             {"request-url", ContentBase::kRequestUrl},
             {"without-port", ContentBase::kWithoutPort},
             {"without-scheme", ContentBase::kWithoutScheme},
             {"none", ContentBase::kNone}};
         const auto* form =
             std::find_if(std::begin(kForms), std::end(kForms), [&](auto& f) { return f.first == v; });
         if (form == std::end(kForms)) fail(fmt::format("{}: unknown form {} (see --help)", flag, v));
         o.standards.contentBase = form->second;
       }},
      {"--password-change-after", "N", "after N authorized requests the password (and nonce) change",
       number(o.standards.passwordChangeAfter)},
      {"--session-timeout", "T", "Session header \";timeout=T\"; close a session idle for T s",
       number(o.standards.sessionTimeout)},
  };
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vrqnd;
  peers::CameraOptions o;
  cli::PeerRun run;
  bool printRequests = false;
  auto table = run.flags();
  for (auto& f : flags(o, printRequests)) table.push_back(std::move(f));
  cli::parseFlags(argc, argv, table, kHead, kTail);
  if ((o.stream.picturesPerSecond > 0) != (o.stream.bitrate > 0))
    cli::fail("--video and --bitrate go together");
  if (o.stream.gop > 0 && o.stream.picturesPerSecond == 0) cli::fail("--gop needs --video");

  std::optional<peers::FakeCamera> camera;
  cli::serve("camera-sim", run, camera, o, std::chrono::milliseconds(50), [] {});

  auto s = camera->stats();
  fmt::print(
      "camera-sim: connections={} handshakes={} frames={} pictures={} rtcp={} bytes={} keep-alives={} "
      "teardowns={} max-open={} errors={}\n",
      s.connections, s.handshakes, s.framesSent, s.picturesSent, s.rtcpSent, s.bytesSent, s.keepAlives,
      s.teardowns, s.maxOpenConnections, s.errors.size());
  if (o.stream.earlyMedia != peers::EarlyMedia::kNone)
    fmt::print("camera-sim: early-frames={}\n", s.earlySent);
  if (o.dialect == peers::Dialect::kStandards || o.digest.nonceUses > 0)
    fmt::print("camera-sim: challenges={} expiries={} idle-closed={}\n", s.challenges, s.expiries,
               s.idleClosed);
  if (printRequests) {
    for (const auto& request : s.requests) fmt::print("request: {}\n", peers::detail::escape(request));
  }
  for (const auto& error : s.errors) fmt::print("error: {}\n", error);
  std::fflush(stdout);
  return s.errors.empty() ? 0 : 1;
}
