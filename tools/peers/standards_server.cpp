// A standards-conforming camera: requests parsed and checked for meaning rather than bytes,
// each authorized for its own method and URI.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "peers/camera_dialect.hpp"
#include "peers/digest_check.hpp"
#include "peers/text.hpp"
#include "peers/util.hpp"

namespace vrqnd::peers::detail {

namespace {

// Answers RTSP requests one at a time, with the URL, login and session state deciding each answer.
// The constructor derives the accepted URLs from the configured Content-Base and track control.
// handle() then takes a request through fixed stages: request line, CSeq, URL, digest credentials,
// session, and last the method itself. An early return at any stage leaves the later state
// untouched. What it finds goes back in a Reaction holding answers, recorded errors and flags, and
// nothing is written to a socket here.
constexpr std::string_view kPublic = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n";

// The first header of that name, any case; nothing if absent.
std::optional<std::string> findHeader(std::string_view request, std::string_view name) {
  // The search starts after the request line and stops at the blank line, so neither the request
  // line nor a body can match. A line without its CRLF is not considered.
  std::size_t pos = request.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    const auto eol = request.find("\r\n", pos);
    if (eol == std::string_view::npos || eol == pos) break;
    const std::string_view line = request.substr(pos, eol - pos);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && equalsIgnoringCase(trimWhitespace(line.substr(0, colon)), name)) {
      return std::string(trimWhitespace(line.substr(colon + 1)));
    }
    pos = eol;
  }
  return std::nullopt;
}

bool absoluteUrl(std::string_view url) { return url.starts_with("rtsp://") || url.starts_with("rtsps://"); }

// Removes one slash at most, so that joining with "/" gives exactly one.
std::string withoutSlash(std::string url) {
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The Content-Base a camera sends for a request to `full`, in one of the forms seen in the field.
std::string contentBase(ContentBase form, const std::string& full) {
  const auto authority = full.find("://") + 3;
  const auto path = full.find('/', authority);
  switch (form) {
    case ContentBase::kRequestUrlSlash:
      return full + "/";
    case ContentBase::kRequestUrl:
      return full;
    case ContentBase::kWithoutPort: {
      const auto colon = full.rfind(':', path);
      return full.substr(0, colon) + full.substr(path) + "/";
    }
    case ContentBase::kWithoutScheme:
      return full.substr(authority) + "/";
    case ContentBase::kNone:
      break;
  }
  return {};
}

class StandardsServer final : public CameraDialect {
 public:
  StandardsServer(const CameraOptions& o, const CameraUris& uris)
      : opt_(o), full_(uris.full), contentBase_(contentBase(o.standards.contentBase, full_)), digest_(o) {
    // The base as this camera means it, and where it serves the track below it.
    const std::string base = contentBase_.empty()        ? full_
                             : absoluteUrl(contentBase_) ? contentBase_
                                                         : "rtsp://" + contentBase_;
    const std::string& control = o.standards.trackControl;
    if (absoluteUrl(control)) {
      setupUrl_ = control;
    } else if (control == "*") {
      setupUrl_ = base;
    } else {
      setupUrl_ = withoutSlash(base) + "/" + control;
    }
    // URLs are compared as exact strings, so both spellings, with and without the final slash, are
    // listed. Duplicates among the four do no harm.
    aggregates_ = {full_, full_ + "/", withoutSlash(base), withoutSlash(base) + "/"};
  }

  bool takesInterleaved() const override { return true; }

  // Gives no time without a session, so idleness counts only between SETUP and TEARDOWN.
  std::optional<Clock::time_point> idleSince() const override {
    if (!sessionUp_) return std::nullopt;
    return lastRequest_;
  }

  Reaction handle(const std::string& text, const RtpSource& stream) override {
    Reaction out;
    std::string method, uri, version;
    {
      const std::string_view line = std::string_view(text).substr(0, text.find("\r\n"));
      // The URI is everything between the first and the last space. A single space makes both
      // positions equal, and the line is then rejected with the connection to be closed.
      const auto a = line.find(' '), b = line.rfind(' ');
      if (a == std::string_view::npos || a == b) {
        out.errors.push_back(fmt::format("bad request line \"{}\"", escape(line)));
        out.close = true;
        return out;
      }
      method = std::string(line.substr(0, a));
      uri = std::string(line.substr(a + 1, b - a - 1));
      version = std::string(line.substr(b + 1));
    }
    // Only records the mistake; handling goes on unless the caller returns. A wrong version or
    // CSeq is therefore noted and the request still answered.
    auto problem = [&](std::string_view why) {
      out.errors.push_back(fmt::format("{} {}: {}", method, uri, why));
    };
    auto push = [&](std::string answer, bool handshake) {
      out.answers.push_back({.text = std::move(answer), .handshake = handshake && !playSeen_});
    };
    if (version != "RTSP/1.0") problem("not RTSP/1.0");
    // A missing CSeq becomes "0", which can never exceed lastCseq_ and so is reported.
    const std::string cseq = findHeader(text, "CSeq").value_or("0");
    std::int64_t number = -1;
    // The whole value must be a number above the last accepted one; gaps are allowed. After 3, a 5
    // passes; a following 4 is reported and lastCseq_ stays 5.
    if (auto [p, ec] = std::from_chars(cseq.data(), cseq.data() + cseq.size(), number);
        ec != std::errc() || p != cseq.data() + cseq.size() || number <= lastCseq_) {
      problem(fmt::format("CSeq \"{}\" does not follow {}", escape(cseq), lastCseq_));
    } else {
      lastCseq_ = number;
    }

    const bool aggregate = std::find(aggregates_.begin(), aggregates_.end(), uri) != aggregates_.end();
    const bool keepAlive = method == "GET_PARAMETER" || (method == "OPTIONS" && sessionUp_);
    const auto session = findHeader(text, "Session");
    // Parameters after the semicolon are ignored: "abc;timeout=60" matches the session id "abc".
    const bool sessionMatches =
        session && sessionUp_ && session->substr(0, session->find(';')) == opt_.sessionId;

    // Where the request belongs, before anything else: a wrong URL is the bridge's mistake either way.
    std::string_view refusal;
    // OPTIONS and GET_PARAMETER are taken at any URI; the other methods must name their exact URL.
    if (method == "DESCRIBE" && uri != full_) refusal = "404 Not Found";
    if (method == "SETUP" && uri != setupUrl_) refusal = "404 Not Found";
    if ((method == "PLAY" || method == "TEARDOWN") && !aggregate) refusal = "404 Not Found";
    if (method != "OPTIONS" && method != "DESCRIBE" && method != "SETUP" && method != "PLAY" &&
        method != "TEARDOWN" && method != "GET_PARAMETER") {
      refusal = "501 Not Implemented";
    }
    if (!refusal.empty()) {
      problem(fmt::format("answered {}", refusal));
      push(answerHead(refusal, cseq) + "\r\n", true);
      return out;
    }

    // OPTIONS may come without credentials until a session exists. Wrong credentials are refused
    // even then.
    const bool needsAuth = method != "OPTIONS" || sessionUp_;
    const auto authorization = findHeader(text, "Authorization");
    std::string why;
    const auto auth = digest_.check(authorization, method, uri, why);
    if (auth == DigestCheck::Result::kInvalid) {
      // Dereferencing the header relies on kInvalid being returned only when one was present.
      problem(fmt::format("{}: \"{}\"", why, escape(*authorization)));
    }
    if (auth == DigestCheck::Result::kInvalid || (auth == DigestCheck::Result::kMissing && needsAuth)) {
      out.challenge = true;
      push(answerHead("401 Unauthorized", cseq) + digest_.challengeLines(false) + "\r\n", true);
      return out;
    }
    // Expired credentials are challenged again but not recorded as an error.
    if (auth == DigestCheck::Result::kExpired) {
      out.challenge = out.expired = true;
      push(answerHead("401 Unauthorized", cseq) + digest_.challengeLines(opt_.digest.staleOnExpiry) + "\r\n",
           true);
      return out;
    }
    // Only valid requests count, and equality makes the change happen once; 0 never matches. With
    // 3, the third valid request is still served, and the new password applies to checks from the
    // fourth on.
    if (auth == DigestCheck::Result::kValid && ++authorized_ == opt_.standards.passwordChangeAfter) {
      digest_.changePassword(opt_.password + "-changed");
    }
    if (keepAlive && playSeen_ && auth == DigestCheck::Result::kValid) {
      ++keepAlivesSeen_;
      // One keep-alive is refused with a fresh nonce although its credentials were valid. With 2,
      // the second gets the 401; its retry counts as the third and passes.
      if (opt_.standards.staleOnKeepAlive && keepAlivesSeen_ == opt_.standards.staleOnKeepAlive) {
        digest_.renewNonce();
        out.challenge = true;
        push(answerHead("401 Unauthorized", cseq) + digest_.challengeLines(true) + "\r\n", false);
        return out;
      }
    }
    // PLAY before SETUP ends here too, since no session can match yet. An OPTIONS without a
    // Session header is let through.
    if ((method == "PLAY" || method == "TEARDOWN" || method == "GET_PARAMETER" ||
         (method == "OPTIONS" && session)) &&
        !sessionMatches) {
      problem(fmt::format("session \"{}\" is not ours", escape(session.value_or(""))));
      push(answerHead("454 Session Not Found", cseq) + "\r\n", true);
      return out;
    }
    // Requests refused for their URL, credentials or session never get here, so they do not extend
    // the session's life.
    lastRequest_ = Clock::now();

    if (method == "OPTIONS" || method == "GET_PARAMETER") {
      out.keepAlive = playSeen_;
      push(answerHead("200 OK", cseq) + (session ? sessionHeader() : std::string()) +
               (method == "OPTIONS" ? std::string(kPublic) : std::string()) + "\r\n",
           true);
    } else if (method == "DESCRIBE") {
      const std::string body = sdp();
      const std::string base =
          contentBase_.empty() ? std::string() : "Content-Base: " + contentBase_ + "\r\n";
      push(answerHead("200 OK", cseq) +
               fmt::format("Content-Type: application/sdp\r\n{}Content-Length: {}\r\n\r\n{}", base,
                           body.size(), body),
           true);
    } else if (method == "SETUP" && opt_.standards.udpOnly) {
      push(answerHead("461 Unsupported Transport", cseq) + "\r\n", true);
    } else if (method == "SETUP") {
      const auto transport = findHeader(text, "Transport").value_or("");
      if (transport.find("RTP/AVP/TCP") == std::string::npos ||
          transport.find("interleaved=0-1") == std::string::npos) {
        problem(fmt::format("transport \"{}\" is not interleaved 0-1", escape(transport)));
        push(answerHead("461 Unsupported Transport", cseq) + "\r\n", true);
        return out;
      }
      // Recorded as a mistake, yet the second SETUP is still answered with 200.
      if (sessionUp_) problem("a second SETUP");
      sessionUp_ = true;
      // The channels in the answer come from the options, not from the request: with channel 2 it
      // says interleaved=2-3 although 0-1 was asked for.
      out.answers.push_back(
          {.text =
               answerHead("200 OK", cseq) +
               fmt::format(
                   "Transport: RTP/AVP/TCP;unicast;interleaved={}-{};ssrc={:08X};mode=\"PLAY\"\r\n{}\r\n",
                   unsigned{opt_.stream.channel}, opt_.stream.channel + 1u, stream.ssrc(), sessionHeader()),
           .handshake = !playSeen_,
           .setup = true});
    } else if (method == "PLAY") {
      // Set before the answer is built, so push() would no longer mark it as handshake; the flag
      // is therefore written out below. Sequence and timestamp are the stream's values at this
      // moment.
      playSeen_ = true;
      out.answers.push_back(
          {.text = answerHead("200 OK", cseq) +
                   fmt::format("Range: npt=now-\r\nRTP-Info: url={};seq={};rtptime={}\r\n{}\r\n", setupUrl_,
                               stream.sequence(), stream.timestamp(), sessionHeader()),
           .handshake = true,
           .play = true,
           .startStream = true});
    } else if (method == "TEARDOWN") {
      // playSeen_ stays set, so later answers are not marked as handshake, apart from one to
      // another PLAY. Until a new SETUP, requests that need a session get 454.
      sessionUp_ = false;
      out.teardown = true;
      push(answerHead("200 OK", cseq) + sessionHeader() + "\r\n", false);
    }
    return out;
  }

 private:
  // Leaves the header block open: each caller adds its own headers and the closing blank line.
  static std::string answerHead(std::string_view status, const std::string& cseq) {
    return fmt::format("RTSP/1.0 {}\r\nCSeq: {}\r\nServer: cam-sim\r\n", status, cseq);
  }

  // The track control is sent just as configured, leaving the client to resolve it to setupUrl_.
  std::string sdp() const {
    return fmt::format(
        "v=0\r\n"
        "o=- 0 1 IN IP4 127.0.0.1\r\n"
        "s=cam-sim\r\n"
        "t=0 0\r\n"
        "a=control:*\r\n"
        "m=video 0 RTP/AVP 96\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=rtpmap:96 H264/90000\r\n"
        "a=control:{}\r\n",
        opt_.standards.trackControl);
  }

  std::string sessionHeader() const {
    // A timeout of 60 gives ";timeout=60"; with 0 the configured suffix is appended unchanged.
    const unsigned timeout = opt_.standards.sessionTimeout;
    return "Session: " + opt_.sessionId +
           (timeout > 0 ? fmt::format(";timeout={}", timeout) : opt_.sessionSuffix) + "\r\n";
  }

  CameraOptions opt_;
  // Must stay declared before contentBase_, which is initialized from it.
  std::string full_;
  std::string contentBase_;  // as DESCRIBE sends it; empty: none
  std::string setupUrl_;
  std::vector<std::string> aggregates_;  // where PLAY and TEARDOWN are taken
  DigestCheck digest_;
  std::int64_t lastCseq_ = 0;
  bool sessionUp_ = false;  // SETUP done, no TEARDOWN yet
  bool playSeen_ = false;
  std::uint64_t keepAlivesSeen_ = 0;
  std::uint64_t authorized_ = 0;  // requests with valid credentials
  Clock::time_point lastRequest_ = Clock::now();
};

}  // namespace

std::unique_ptr<CameraDialect> makeStandardsServer(const CameraOptions& options, const CameraUris& uris) {
  return std::make_unique<StandardsServer>(options, uris);
}

}  // namespace vrqnd::peers::detail
