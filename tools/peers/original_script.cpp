// The original camera: a fixed script of requests, each compared byte for byte with what the
// bridge must send, and the answers that camera gives.

#include <fmt/format.h>

#include "peers/camera_dialect.hpp"
#include "peers/util.hpp"

namespace vrqnd::peers::detail {

namespace {

// Carries its own line break, so the OPTIONS answer adds just one more to end the header block.
constexpr std::string_view kPublic = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n";

// The key starts with the preceding line break, so a name is matched only at the start of a header
// line and never in the request line. The match is case-sensitive and wants exactly one space
// after the colon. An absent header gives an empty string, as does an empty value.
std::string headerValue(std::string_view request, std::string_view name) {
  std::string key = fmt::format("\r\n{}: ", name);
  auto at = request.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  auto end = request.find("\r\n", at);
  // A value with no line break after it runs to the end of the text.
  return std::string(request.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

// When the request has no space, find gives npos and adding 1 wraps it to 0, which is why from ==
// 0 means "no URI". For "PLAY x RTSP/1.0", from is 5 and to is 6, giving "x".
std::string_view requestUri(std::string_view request) {
  const auto from = request.find(' ') + 1;
  const auto to = request.find(' ', from);
  return from == 0 || to == std::string_view::npos ? std::string_view() : request.substr(from, to - from);
}

// A fault's whole answer where one is set, else the camera's own.
std::string orOverride(const std::string& override, std::string answer) {
  // An override is sent exactly as set: no CSeq or session is filled into it.
  return override.empty() ? std::move(answer) : override;
}

class OriginalScript final : public CameraDialect {
 public:
  // auth_ has to be initialised last, since response() reads opt_ and nonce_. Members are
  // initialised in the order they are declared, so that order must stay.
  OriginalScript(const CameraOptions& o, const CameraUris& uris)
      : opt_(o),
        bios_(uris.bios),
        full_(uris.full),
        nonce_(o.nonce.empty() ? randomHex(16) : o.nonce),
        auth_(response("OPTIONS", bios_)) {}

  Reaction handle(const std::string& request, const RtpSource&) override {
    Reaction r;
    const std::uint64_t index = ++requestIndex_;
    const std::string method = request.substr(0, request.find(' '));
    std::string cseq = headerValue(request, "CSeq");
    const bool authorized = request.find("\r\nAuthorization: ") != std::string::npos;

    // A stream asked for where this camera serves none: refused before any script applies.
    if ((method == "DESCRIBE" || method == "SETUP" || method == "PLAY") &&
        !requestUri(request).starts_with(full_)) {
      r.errors.push_back(fmt::format("request {}: {} answered 404 Not Found", index,
                                     escape(request.substr(0, request.find("\r\n")))));
      r.answers.push_back({.text = fmt::format("RTSP/1.0 404 Not Found\r\nCSeq: {}\r\n\r\n", cseq)});
      return r;
    }
    if (opt_.script.strict) {
      const std::string expected = expectedRequest(index, method);
      if (request != expected) {
        r.errors.push_back(
            fmt::format("request {}: expected \"{}\" got \"{}\"", index, escape(expected), escape(request)));
        r.close = true;
        return r;
      }
    }
    if (cseq.empty()) {
      r.errors.push_back(fmt::format("request {} has no CSeq: \"{}\"", index, escape(request)));
      cseq = std::to_string(index);
    }
    r.keepAlive = method == "OPTIONS" && authorized && playSeen_;
    r.teardown = method == "TEARDOWN";
    if (opt_.script.silentHandshake) return r;

    Answer a;
    if (r.keepAlive && opt_.digest.nonceUses && uses_ >= opt_.digest.nonceUses) {
      // Used up: a new nonce, and the one OPTIONS response computed again for it.
      nonce_ = randomHex(16);
      auth_ = response("OPTIONS", bios_);
      uses_ = 0;
      r.keepAlive = false;
      r.challenge = r.expired = true;
      a.text = fmt::format(
          "RTSP/1.0 401 Unauthorized\r\nCSeq: {}\r\nWWW-Authenticate: Digest "
          "realm=\"{}\",nonce=\"{}\"{}\r\n\r\n",
          cseq, opt_.realm, nonce_, opt_.digest.staleOnExpiry ? ",stale=true" : "");
      r.answers.push_back(std::move(a));
      return r;
    }
    if (method == "OPTIONS" && authorized) ++uses_;
    if (method == "OPTIONS" && !authorized) {
      a.handshake = true;
      a.text = orOverride(opt_.script.challengeOverride,
                          fmt::format("RTSP/1.0 401 Unauthorized\r\nCSeq: {}\r\nWWW-Authenticate: Digest "
                                      "realm=\"{}\",nonce=\"{}\"\r\n\r\n",
                                      cseq, opt_.realm, nonce_));
    } else if (method == "OPTIONS") {
      a.handshake = !playSeen_;
      a.text = fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\n{}\r\n", cseq, kPublic);
    } else if (method == "DESCRIBE") {
      a.handshake = true;
      const std::string body = sdp();
      a.text = fmt::format(
          "RTSP/1.0 200 OK\r\nCSeq: {}\r\nContent-Base: {}/\r\nContent-Type: "
          "application/sdp\r\nContent-Length: {}\r\n\r\n{}",
          cseq, full_, body.size(), body);
    } else if (method == "SETUP") {
      a.handshake = true;
      a.setup = true;
      a.text = orOverride(opt_.script.setupAnswerOverride,
                          fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nSession: {}{}\r\nTransport: "
                                      "RTP/AVP/TCP;unicast;interleaved={}-{}\r\n\r\n",
                                      cseq, opt_.sessionId, opt_.sessionSuffix, unsigned{opt_.stream.channel},
                                      opt_.stream.channel + 1u));
    } else if (method == "PLAY") {
      a.handshake = true;
      a.play = true;
      playSeen_ = true;
      a.text =
          orOverride(opt_.script.playAnswerOverride,
                     fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nSession: {}\r\nRange: npt=0.000-\r\n\r\n",
                                 cseq, opt_.sessionId));
      a.startStream = a.text.starts_with("RTSP/1.0 200");
    } else if (method == "TEARDOWN") {
      a.text = fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nSession: {}\r\n\r\n", cseq, opt_.sessionId);
    } else {
      if (!opt_.script.strict) r.errors.push_back(fmt::format("unknown method in \"{}\"", escape(request)));
      a.text = fmt::format("RTSP/1.0 501 Not Implemented\r\nCSeq: {}\r\n\r\n", cseq);
    }
    r.answers.push_back(std::move(a));
    return r;
  }

 private:
  // Digest without qop: MD5 over the hashed credentials, the nonce and the hashed method and URI,
  // with no client nonce or counter.
  std::string response(std::string_view method, const std::string& uri) const {
    return md5Hex(fmt::format("{}:{}:{}",
                              md5Hex(fmt::format("{}:{}:{}", opt_.user, opt_.realm, opt_.password)), nonce_,
                              md5Hex(fmt::format("{}:{}", method, uri))));
  }

  // The one OPTIONS response, on every authorized request.
  std::string authorization(const std::string& uri) const {
    // Only the uri field varies. TEARDOWN names full_ here, yet its response is still the one
    // hashed for OPTIONS and bios_.
    return fmt::format(
        "Authorization: Digest username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\", response=\"{}\"\r\n",
        opt_.user, opt_.realm, nonce_, uri, auth_);
  }

  // The comparison covers header order and spacing as well, so a change to any of these strings
  // changes what strict mode accepts. The CSeq always equals the position: the keep-alive at
  // position 7 must carry CSeq 7.
  std::string expectedRequest(std::uint64_t index, std::string_view method) const {
    constexpr std::string_view ua = "User-Agent: Corvik.VR-PX\r\n\r\n";
    // TEARDOWN may come at any position from the third on. Earlier ones fall through to the switch
    // and fail against the OPTIONS text expected there.
    if (method == "TEARDOWN" && index >= 3) {
      return fmt::format("TEARDOWN {} RTSP/1.0\r\nCSeq: {}\r\n{}Session: {}\r\n{}", full_, index,
                         authorization(full_), opt_.sessionId, ua);
    }
    switch (index) {
      case 1:
        return fmt::format("OPTIONS {} RTSP/1.0\r\nCSeq: 1\r\n{}", bios_, ua);
      case 3:
        return fmt::format("DESCRIBE {} RTSP/1.0\r\nCSeq: 3\r\n{}", full_, ua);
      case 4:
        return fmt::format(
            "SETUP {}/trackID=0 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n{}",
            full_, ua);
      case 5:
        return fmt::format("PLAY {} RTSP/1.0\r\nCSeq: 5\r\nSession: {}\r\nRange: npt=0.000-\r\n{}", full_,
                           opt_.sessionId, ua);
      default:  // 2, and every keep-alive after PLAY
        return fmt::format("OPTIONS {} RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: {}\r\n{}{}", bios_, index,
                           authorization(bios_), ua);
    }
  }

  static std::string sdp() {
    return "v=0\r\n"
           "o=- 0 0 IN IP4 127.0.0.1\r\n"
           "s=cam-sim\r\n"
           "c=IN IP4 127.0.0.1\r\n"
           "t=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\n"
           "a=rtpmap:96 H264/90000\r\n"
           "a=control:trackID=0\r\n";
  }

  CameraOptions opt_;
  std::string bios_, full_;
  std::string nonce_, auth_;
  // Runs from 1 for the object's whole life and is not reset by a new nonce.
  std::uint64_t requestIndex_ = 0;
  bool playSeen_ = false;
  std::uint64_t uses_ = 0;   // authorized OPTIONS with the current nonce
};

}  // namespace

std::unique_ptr<CameraDialect> makeOriginalScript(const CameraOptions& options, const CameraUris& uris) {
  return std::make_unique<OriginalScript>(options, uris);
}

}  // namespace vrqnd::peers::detail
