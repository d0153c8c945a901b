// The fake camera's standards mode, driven by a plain RTSP client built on the bridge's own
// Authenticator and SDP resolution: each side checks the other's digest arithmetic, and the
// fake must refuse what a careless client would send.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "camera/auth.hpp"
#include "camera/rtsp.hpp"
#include "camera/sdp.hpp"
#include "peers/fake_camera.hpp"

namespace vrqnd {
namespace {

using namespace std::chrono_literals;
using peers::CameraOptions;
using peers::FakeCamera;

// A blocking client on one connection; a read that waits 5 s fails instead of hanging.
class Client {
 public:
  // Connects at once, so the camera must already be listening on the port; a failed connect
  // throws.
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    timeval limit{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  // Sends the request and returns its answer, skipping the media frames before it.
  std::string exchange(const std::string& request) {
    // Writes the whole request or throws. Just a failing read is turned into a returned text.
    asio::write(socket_, asio::buffer(request));
    return answer();
  }

  // Drops leading media frames, then looks for a complete response, and reads more when neither is
  // there. Bytes left after a response stay in `buffer_` for the next call, so one read may hold
  // the end of one answer and the start of the next frames.
  std::string answer() {
    for (;;) {
      // An interleaved frame starts with `$`, a channel byte and a two-byte length, so four bytes
      // are needed before its size is known.
      while (buffer_.size() >= 4 && buffer_[0] == '$') {
        // The length is big-endian and leaves out the four header bytes: 0x05 0xDC is 1500, so the
        // frame takes 1504 bytes. Without the casts a byte such as 0xDC would be negative where
        // char is signed and spoil the sum.
        const std::size_t frame =
            4 + (static_cast<unsigned char>(buffer_[2]) << 8 | static_cast<unsigned char>(buffer_[3]));
        // The rest of the frame has not arrived. It stays at the front of the buffer until a later
        // read completes it.
        if (buffer_.size() < frame) break;
        buffer_.erase(0, frame);
        ++frames;
      }
      // A `$` still in front here means an unfinished frame, whose payload must not be measured as
      // a response.
      if (!buffer_.starts_with('$')) {
        const ResponseExtent extent = measureResponse(buffer_);
        if (extent.state == ResponseExtent::State::kComplete) {
          std::string out = buffer_.substr(0, extent.headerLength + extent.bodyLength);
          buffer_.erase(0, out.size());
          return out;
        }
      }
      char chunk[16384];
      asio::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      // The leading `<` cannot begin a status line, so a caller can tell a lost connection from an
      // answer.
      if (ec) return "<" + ec.message() + ">";
      buffer_.append(chunk, n);
    }
  }

  std::uint64_t frames = 0;

 private:
  // Must stay declared before the socket: members are built in this order and destroyed in
  // reverse, and the socket needs its context throughout its life.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string buffer_;
};

// `RTSP/1.0 ` is nine characters long, so the code is at 9 to 11. An answer shorter than nine
// characters makes substr throw.
std::string status(const std::string& answer) { return answer.substr(9, 3); }

// A parameter of an "Authorization: Digest ..." line, read with the challenge parser, whose
// parameters have the same syntax; "" when the line has none.
std::string digestParam(const std::string& authorizationLine, std::string_view name) {
  if (!authorizationLine.starts_with("Authorization:")) return {};
  const auto parsed =
      parseAuthChallenges("RTSP/1.0 200 OK\r\nWWW-Authenticate:" +
                          authorizationLine.substr(std::string_view("Authorization:").size()) + "\r\n");
  const std::string* value = parsed.empty() ? nullptr : parsed.front().Param(name);
  return value != nullptr ? *value : std::string();
}

// Gives an empty string when no session can be parsed, so the caller's comparison fails instead of
// an empty optional being read.
std::string sessionOf(const std::string& answer) {
  const auto s = parseSession(answer);
  return s ? s->id : std::string();
}

// One request; the Authorization comes from the authenticator (none before its first challenge).
struct Session {
  Client client;
  Authenticator auth;
  std::int64_t cseq = 0;
  std::vector<std::string> statuses;
  std::vector<std::string> authorizations;  // the header line each request carried, "" for none

  Session(std::uint16_t port, std::function<std::string()> cnonces = {})
      : client(port), auth("admin", "secret", std::move(cnonces)) {}

  std::string send(std::string_view method, std::string_view uri, std::string_view extra = {}) {
    authorizations.push_back(auth.Authorization(method, uri));
    const std::string request = fmt::format("{} {} RTSP/1.0\r\nCSeq: {}\r\n{}{}User-Agent: test\r\n\r\n",
                                            method, uri, ++cseq, extra, authorizations.back());
    std::string answer = client.exchange(request);
    statuses.push_back(status(answer));
    return answer;
  }

  // As a client does it: a 401 is answered once more with the new challenge.
  std::string authorized(std::string_view method, std::string_view uri, std::string_view extra = {}) {
    std::string answer = send(method, uri, extra);
    // Retries at most once, and just when the authenticator says the new challenge is worth it.
    // Otherwise the 401 itself is returned, as is a second 401 after the retry.
    if (status(answer) == "401" &&
        auth.Update(parseAuthChallenges(answer)) == Authenticator::Outcome::kRetry) {
      // Goes through send() again, so the Authorization is computed afresh from the challenge just
      // stored.
      answer = send(method, uri, extra);
    }
    return answer;
  }
};

// Asks for the media on the RTSP connection itself, which is why the client has to pick answers
// out from between frames.
constexpr std::string_view kTransport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";

// Builds new options on each call, so what one test or mode changes does not reach the next.
CameraOptions standards() {
  CameraOptions o;
  o.dialect = peers::Dialect::kStandards;
  o.stream.framesPerSession = 30;  // enough to see media flow, little to wade through for answers
  // Fixed, so that a test can check the id taken from SETUP character by character.
  o.sessionId = "8.bIcS0nHxR4djWY";
  return o;
}

// A plain function pointer is enough here, since the lambdas in the table capture nothing.
struct ModeCase {
  const char* name;
  void (*configure)(CameraOptions&);
};

const ModeCase kModes[] = {
    {"md5_qop", [](CameraOptions&) {}},
    {"sha256_qop", [](CameraOptions& o) { o.digest.algorithm = "SHA-256"; }},
    {"md5_sess", [](CameraOptions& o) { o.digest.algorithm = "MD5-sess"; }},
    {"sha256_sess", [](CameraOptions& o) { o.digest.algorithm = "SHA-256-sess"; }},
    {"plain_no_qop_no_algorithm",
     [](CameraOptions& o) {
       o.digest.algorithm.clear();
       o.digest.qop = false;
     }},
    {"basic_only", [](CameraOptions& o) { o.digest.basicOnly = true; }},
    {"basic_offered_too", [](CameraOptions& o) { o.digest.basicToo = true; }},
};

// Each mode gets its own camera and its own authenticator, so no nonce or count carries over. The
// control URLs come from the DESCRIBE answer, the session id from SETUP, and the later requests
// use both.
TEST(StandardsCamera, WholeSessionInEveryLoginMode) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    CameraOptions o = standards();
    mode.configure(o);
    FakeCamera camera(o);
    Session s(camera.port());
    const std::string full = camera.fullUri();

    // Uses send() and not authorized(), so a challenge here would remain visible: OPTIONS has to
    // pass without a login.
    const std::string options = s.send("OPTIONS", full);
    EXPECT_EQ(parseAuthChallenges(options).size(), 0u);
    const std::string describe = s.authorized("DESCRIBE", full, "Accept: application/sdp\r\n");
    const auto controls = describeControls(describe, full);
    ASSERT_TRUE(controls.has_value()) << describe;
    EXPECT_EQ(controls->video, full + "/stream=0");
    const std::string setup = s.authorized("SETUP", controls->video, kTransport);
    const std::string id = sessionOf(setup);
    EXPECT_EQ(id, "8.bIcS0nHxR4djWY");
    // Ends in CRLF because it is passed as `extra` and further header lines follow it.
    const std::string withSession = "Session: " + id + "\r\n";
    s.authorized("PLAY", controls->aggregate, withSession + "Range: npt=0.000-\r\n");
    // Sent within the session, this OPTIONS counts as a keep-alive, as does the GET_PARAMETER
    // after it: hence the two expected below.
    s.authorized("OPTIONS", full, withSession);
    s.authorized("GET_PARAMETER", controls->aggregate, withSession);
    s.authorized("TEARDOWN", controls->aggregate, withSession);

    // Eight answers to seven requests: OPTIONS 200, DESCRIBE 401 then 200, and one 200 each for
    // SETUP, PLAY, OPTIONS, GET_PARAMETER and TEARDOWN. The single 401 shows that one challenge
    // serves the whole session, in Basic as well as digest modes.
    EXPECT_EQ(s.statuses, (std::vector<std::string>{"200", "401", "200", "200", "200", "200", "200", "200"}));
    // The camera runs alongside this thread, so its count is waited for before the statistics are
    // taken.
    EXPECT_TRUE(camera.waitFor([](const auto& st) { return st.teardowns == 1; }, 5s));
    const auto st = camera.stats();
    EXPECT_EQ(st.errors, std::vector<std::string>{});
    EXPECT_EQ(st.challenges, 1u);
    EXPECT_EQ(st.handshakes, 1u);
    EXPECT_EQ(st.keepAlives, 2u);
  }
}

TEST(StandardsCamera, StaleKeepAliveIsRetriedWithTheNewNonceFromCountOne) {
  CameraOptions o = standards();
  o.standards.staleOnKeepAlive = 2;
  FakeCamera camera(o);
  Session s(camera.port());
  const std::string full = camera.fullUri();
  s.authorized("DESCRIBE", full);
  const std::string id = sessionOf(s.authorized("SETUP", full + "/stream=0", kTransport));
  const std::string withSession = "Session: " + id + "\r\n";
  s.authorized("PLAY", full + "/", withSession);
  const std::string before = digestParam(s.authorizations.back(), "nonce");
  ASSERT_NE(before, "");
  for (int i = 0; i < 3; ++i) s.authorized("GET_PARAMETER", full + "/", withSession);

  EXPECT_EQ(s.statuses, (std::vector<std::string>{"401", "200", "200", "200", "200", "401", "200", "200"}));
  ASSERT_EQ(s.authorizations.size(), 8u);
  const std::string retried = s.authorizations[6], after = s.authorizations[7];
  EXPECT_NE(digestParam(after, "nonce"), before);
  EXPECT_EQ(digestParam(retried, "nonce"), digestParam(after, "nonce"));
  // The retried keep-alive and the one after it.
  EXPECT_EQ(digestParam(retried, "nc"), "00000001");
  EXPECT_EQ(digestParam(after, "nc"), "00000002");
  const auto st = camera.stats();
  EXPECT_EQ(st.errors, std::vector<std::string>{});
  EXPECT_EQ(st.keepAlives, 3u);
}

// A raw Authorization line for the camera's current challenge, computed any way we like.
std::string digestLine(const AuthChallenge& c, std::string_view method, std::string_view uri,
                       std::string_view nc, bool withQop = true) {
  const std::string response =
      digestResponse({DigestAlgorithm::kMd5, "admin", "secret", *c.Param("realm"), *c.Param("nonce"), method,
                      uri, withQop ? "auth" : "", withQop ? nc : "", "abc"});
  std::string line = fmt::format(
      "Authorization: Digest username=\"admin\", realm=\"{}\", nonce=\"{}\", uri=\"{}\", response=\"{}\", "
      "opaque=\"{}\"",
      *c.Param("realm"), *c.Param("nonce"), uri, response, *c.Param("opaque"));
  if (withQop) line += fmt::format(", qop=auth, nc={}, cnonce=\"abc\"", nc);
  return line + "\r\n";
}

// Breaks one rule per case and keeps the rest of the request correct, so the camera must note
// exactly one error, and that one must name the rule broken.
TEST(StandardsCamera, RefusesWhatACarelessClientSends) {
  struct Case {
    const char* name;
    // Sends the offending request on a connection whose DESCRIBE got its challenge; returns its answer.
    std::string (*offend)(Client&, const AuthChallenge&, const std::string& full, const std::string& bios);
    // The answer to the last request the case sends, which is not a refusal in each case.
    const char* status;
    // A part of the camera's error text, looked up with find, so the words around it may change.
    const char* error;
  } cases[] = {
      {"digest_over_the_base_uri",
       [](Client& c, const AuthChallenge& ch, const std::string& full, const std::string& bios) {
         // The digest is sound in itself but names and hashes another URI than the request line
         // does.
         return c.exchange(fmt::format("DESCRIBE {} RTSP/1.0\r\nCSeq: 2\r\n{}\r\n", full,
                                       digestLine(ch, "DESCRIBE", bios, "00000001")));
       },
       "401", "uri is not the request's"},
      {"digest_for_another_method",
       [](Client& c, const AuthChallenge& ch, const std::string& full, const std::string&) {
         // The method is part of the hash but not of the header fields, so this mistake can show
         // just as a wrong response.
         std::string line = digestLine(ch, "OPTIONS", full, "00000001");
         return c.exchange(fmt::format("DESCRIBE {} RTSP/1.0\r\nCSeq: 2\r\n{}\r\n", full, line));
       },
       "401", "wrong response"},
      {"nonce_count_used_twice",
       [](Client& c, const AuthChallenge& ch, const std::string& full, const std::string&) {
         // The same line goes out twice. The first request is accepted and its answer dropped; the
         // second repeats count 1, which is no longer above the last one seen.
         const std::string line = digestLine(ch, "DESCRIBE", full, "00000001");
         c.exchange(fmt::format("DESCRIBE {} RTSP/1.0\r\nCSeq: 2\r\n{}\r\n", full, line));
         return c.exchange(fmt::format("DESCRIBE {} RTSP/1.0\r\nCSeq: 3\r\n{}\r\n", full, line));
       },
       "401", "nc not above 1"},
      {"no_qop_although_offered",
       [](Client& c, const AuthChallenge& ch, const std::string& full, const std::string&) {
         return c.exchange(fmt::format("DESCRIBE {} RTSP/1.0\r\nCSeq: 2\r\n{}\r\n", full,
                                       digestLine(ch, "DESCRIBE", full, "", false)));
       },
       "401", "qop is not auth"},
      {"setup_at_the_original_track",
       [](Client& c, const AuthChallenge& ch, const std::string& full, const std::string&) {
         // The digest is made for this very URI, so the login holds and the answer is a 404 for
         // the track, not a 401.
         const std::string uri = full + "/trackID=0";
         return c.exchange(fmt::format("SETUP {} RTSP/1.0\r\nCSeq: 2\r\n{}{}\r\n", uri, kTransport,
                                       digestLine(ch, "SETUP", uri, "00000001")));
       },
       "404", "answered 404 Not Found"},
      {"cseq_going_back",
       [](Client& c, const AuthChallenge& ch, const std::string& full, const std::string&) {
         // The challenged DESCRIBE already used CSeq 1. The camera still answers 200 and just
         // records the error, so the status alone would not reveal it.
         return c.exchange(fmt::format("DESCRIBE {} RTSP/1.0\r\nCSeq: 1\r\n{}\r\n", full,
                                       digestLine(ch, "DESCRIBE", full, "00000001")));
       },
       "200", "does not follow 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A camera per case keeps its error list to that case, which the count of one below depends
    // on.
    FakeCamera camera(standards());
    Client client(camera.port());
    // Sent without a login to obtain the challenge. It takes CSeq 1, so a well-numbered request
    // after it starts at 2.
    const std::string challenge =
        client.exchange(fmt::format("DESCRIBE {} RTSP/1.0\r\nCSeq: 1\r\n\r\n", camera.fullUri()));
    const auto challenges = parseAuthChallenges(challenge);
    ASSERT_EQ(challenges.size(), 1u) << challenge;
    EXPECT_EQ(status(c.offend(client, challenges.front(), camera.fullUri(), camera.biosUri())), c.status);
    const auto errors = camera.stats().errors;
    // Stops the test when the list is empty, since front() on the next line needs an element.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors.front().find(c.error), std::string::npos) << errors.front();
  }
}

TEST(StandardsCamera, ClosesASessionLeftWithoutKeepAlive) {
  CameraOptions o = standards();
  // The camera must also announce this limit in its Session header, where a client learns how
  // often to send a keep-alive.
  o.standards.sessionTimeout = 1;
  FakeCamera camera(o);
  Session s(camera.port());
  s.authorized("DESCRIBE", camera.fullUri());
  const std::string setup = s.authorized("SETUP", camera.fullUri() + "/stream=0", kTransport);
  const auto header = parseSession(setup);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->timeout, 1);
  // Nothing is sent after SETUP, so the one-second limit runs out; the ten seconds just leave room
  // for a slow machine.
  EXPECT_TRUE(camera.waitFor([](const auto& st) { return st.idleClosed == 1; }, 10s));
  EXPECT_EQ(s.client.answer().front(), '<');  // the connection is gone
}

}  // namespace
}  // namespace vrqnd
