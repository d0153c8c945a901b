// camera-sim: a loopback RTSP camera for running the bridge by hand or from scripts.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cli.hpp"
#include "peers/fake_camera.hpp"
#include "peers/util.hpp"

namespace {

constexpr const char* kUsage = R"(usage: camera-sim [flags]
Listens on 127.0.0.1 and answers one bridge at a time with interleaved RTP over RTSP.
  --port N               listening port (0: any free one; default 0)
  --port-file PATH       write the port there once listening
  --user NAME            expected user name (default admin)
  --password TEXT        expected password (default secret)
  --realm TEXT           digest realm (default "Login to cam-sim")
  --nonce TEXT           fixed nonce (default: a fresh one per connection)
  --session-id TEXT      RTSP session id (default 12345678)
  --session-suffix TEXT  appended to the Session header of SETUP (default ";timeout=60")
  --size BYTES           RTP packet size, 20..65535 (default 1400)
  --rate FPS             RTP frames per second, 0: as fast as possible (default 0)
  --frames N             stop sending after N frames per connection (default: no limit)
  --rtcp-every N         one RTCP frame after every N RTP frames (default: none)
  --first-seq N          first RTP sequence number (default: random per connection)
  --frames-with-play     send the first frames in the same write as the PLAY answer
  --duration SECONDS     exit after this long (default 60)
  --lax                  do not compare requests with the expected bytes
  --print-requests       print every request received (escaped) at the end
  --fault NAME           silent | split | close-mid-frame=N | garbage=EVERY:BYTES |
                         challenge=TEXT | setup-answer=TEXT | play-answer=TEXT
                         (TEXT takes \r \n \t \\ escapes); may be repeated
A standards-conforming camera instead (requests checked for meaning, not bytes; OPTIONS
unchallenged, every other request digest-authorized for its own method and URI, the track
under Content-Base <url>/):
  --standards            turn it on; the flags below apply to it
  --algorithm NAME       MD5 (default), MD5-sess, SHA-256, SHA-256-sess, or none (not named)
  --no-qop               offer no qop: answers without nc and cnonce
  --opaque TEXT          opaque value (default: a fresh one per connection)
  --basic                offer Basic alone
  --basic-too            offer Basic before Digest (answering with Basic is an error)
  --stale-on-keep-alive N  answer the Nth keep-alive 401 stale=true with a new nonce
  --track-control TEXT   the video's a=control (default stream=0)
  --session-timeout T    Session header ";timeout=T"; close a session idle for T s
Prints one summary line at the end; exits 1 if any request was wrong.
)";

void applyFault(vrqnd::peers::CameraOptions& o, const std::string& fault) {
  using vrqnd::cli::fail;
  auto equals = fault.find('=');
  std::string name = fault.substr(0, equals);
  std::string arg = equals == std::string::npos ? std::string() : fault.substr(equals + 1);
  if (name == "silent") {
    o.script.silentHandshake = true;
  } else if (name == "split") {
    o.splitAnswers = true;
  } else if (name == "close-mid-frame") {
    o.stream.closeMidFrameAfter = vrqnd::cli::toUnsigned("--fault close-mid-frame", arg);
  } else if (name == "garbage") {
    auto colon = arg.find(':');
    if (colon == std::string::npos) fail("--fault garbage=EVERY:BYTES");
    o.stream.garbageEvery = vrqnd::cli::toUnsigned("--fault garbage", arg.substr(0, colon));
    o.stream.garbageBytes = vrqnd::cli::toUnsigned("--fault garbage", arg.substr(colon + 1));
  } else if (name == "challenge") {
    o.script.challengeOverride = vrqnd::cli::unescape(arg);
  } else if (name == "setup-answer") {
    o.script.setupAnswerOverride = vrqnd::cli::unescape(arg);
  } else if (name == "play-answer") {
    o.script.playAnswerOverride = vrqnd::cli::unescape(arg);
  } else {
    fail(fmt::format("unknown fault: {}\n{}", fault, kUsage));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vrqnd;
  peers::CameraOptions o;
  double duration = 60;
  std::string portFile;
  bool printRequests = false;

  cli::Args args(argc, argv);
  std::string flag;
  while (args.next(flag)) {
    if (flag == "--port") {
      auto port = cli::toUnsigned(flag, args.value(flag));
      if (port > 65535) cli::fail("--port: out of range");
      o.port = static_cast<std::uint16_t>(port);
    } else if (flag == "--port-file") {
      portFile = args.value(flag);
    } else if (flag == "--user") {
      o.user = args.value(flag);
    } else if (flag == "--password") {
      o.password = args.value(flag);
    } else if (flag == "--realm") {
      o.realm = args.value(flag);
    } else if (flag == "--nonce") {
      o.nonce = args.value(flag);
    } else if (flag == "--session-id") {
      o.sessionId = args.value(flag);
    } else if (flag == "--session-suffix") {
      o.sessionSuffix = args.value(flag);
    } else if (flag == "--size") {
      o.stream.payloadSize = cli::toUnsigned(flag, args.value(flag));
      if (o.stream.payloadSize < 20 || o.stream.payloadSize > 65535) cli::fail("--size: 20..65535");
    } else if (flag == "--rate") {
      o.stream.framesPerSecond = cli::toDouble(flag, args.value(flag));
    } else if (flag == "--frames") {
      o.stream.framesPerSession = cli::toUnsigned(flag, args.value(flag));
    } else if (flag == "--rtcp-every") {
      o.stream.rtcpEvery = static_cast<unsigned>(cli::toUnsigned(flag, args.value(flag)));
    } else if (flag == "--first-seq") {
      auto seq = cli::toUnsigned(flag, args.value(flag));
      if (seq > 65535) cli::fail("--first-seq: 0..65535");
      o.stream.firstSequence = static_cast<int>(seq);
    } else if (flag == "--frames-with-play") {
      o.stream.framesWithPlayAnswer = true;
    } else if (flag == "--duration") {
      duration = cli::toDouble(flag, args.value(flag));
    } else if (flag == "--lax") {
      o.script.strict = false;
    } else if (flag == "--print-requests") {
      printRequests = true;
    } else if (flag == "--fault") {
      applyFault(o, args.value(flag));
    } else if (flag == "--standards") {
      o.dialect = peers::Dialect::kStandards;
    } else if (flag == "--algorithm") {
      o.digest.algorithm = args.value(flag);
      if (o.digest.algorithm == "none") o.digest.algorithm.clear();
      if (!o.digest.algorithm.empty() && o.digest.algorithm != "MD5" && o.digest.algorithm != "MD5-sess" &&
          o.digest.algorithm != "SHA-256" && o.digest.algorithm != "SHA-256-sess") {
        cli::fail("--algorithm: MD5, MD5-sess, SHA-256, SHA-256-sess or none");
      }
    } else if (flag == "--no-qop") {
      o.digest.qop = false;
    } else if (flag == "--opaque") {
      o.digest.opaque = args.value(flag);
    } else if (flag == "--basic") {
      o.digest.basicOnly = true;
    } else if (flag == "--basic-too") {
      o.digest.basicToo = true;
    } else if (flag == "--stale-on-keep-alive") {
      o.standards.staleOnKeepAlive = cli::toUnsigned(flag, args.value(flag));
    } else if (flag == "--track-control") {
      o.standards.trackControl = args.value(flag);
    } else if (flag == "--session-timeout") {
      o.standards.sessionTimeout = static_cast<unsigned>(cli::toUnsigned(flag, args.value(flag)));
    } else if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      cli::fail(fmt::format("unknown flag: {}\n{}", flag, kUsage));
    }
  }

  cli::catchSignals();
  std::optional<peers::FakeCamera> camera;
  try {
    camera.emplace(o);
  } catch (const std::exception& e) {
    cli::fail(fmt::format("camera-sim: cannot listen on 127.0.0.1:{}: {}", o.port, e.what()));
  }
  fmt::print("camera-sim listening on 127.0.0.1:{}\n", camera->port());
  std::fflush(stdout);
  cli::writePortFile(portFile, camera->port());

  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(duration);
  while (!cli::interrupted.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  camera->stop();

  auto s = camera->stats();
  fmt::print(
      "camera-sim: connections={} handshakes={} frames={} rtcp={} bytes={} keep-alives={} teardowns={} "
      "max-open={} errors={}\n",
      s.connections, s.handshakes, s.framesSent, s.rtcpSent, s.bytesSent, s.keepAlives, s.teardowns,
      s.maxOpenConnections, s.errors.size());
  if (o.dialect == peers::Dialect::kStandards)
    fmt::print("camera-sim: challenges={} idle-closed={}\n", s.challenges, s.idleClosed);
  if (printRequests) {
    for (const auto& request : s.requests) fmt::print("request: {}\n", peers::detail::escape(request));
  }
  for (const auto& error : s.errors) fmt::print("error: {}\n", error);
  std::fflush(stdout);
  return s.errors.empty() ? 0 : 1;
}
