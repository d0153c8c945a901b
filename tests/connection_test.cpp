// The camera connection's one Request() against a scripted camera on 127.0.0.1, run on the
// test's own loop: what goes on the wire, and what each answer becomes.

#include "camera/connection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camera/settings.hpp"
#include "support/session_rig.hpp"

namespace vrqnd {
namespace {

using asio::experimental::as_tuple;
using testing::runUntil;

constexpr char kUserAgent[] = "User-Agent: Corvik.VR-PX\r\n";

// Accepts one connection and answers each request it reads with the next answer of its script,
// written in the pieces given (a short pause between two, so that they arrive apart). An answer
// with no pieces closes the connection instead. Records every request verbatim.
class ScriptedCamera {
 public:
  ScriptedCamera(asio::io_context& io, std::vector<std::vector<std::string>> answers)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        socket_(io),
        pause_(io),
        answers_(std::move(answers)) {
    asio::co_spawn(io, serve(), asio::detached);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::vector<std::string> requests;

 private:
  asio::awaitable<void> serve() {
    auto [accepted] = co_await acceptor_.async_accept(socket_, as_tuple(asio::use_awaitable));
    if (accepted) co_return;
    std::string in;
    char bytes[4096];
    for (const auto& pieces : answers_) {
      for (auto end = in.find("\r\n\r\n"); end == std::string::npos; end = in.find("\r\n\r\n")) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(bytes), as_tuple(asio::use_awaitable));
        if (ec) co_return;
        in.append(bytes, n);
      }
      const std::size_t end = in.find("\r\n\r\n") + 4;
      requests.push_back(in.substr(0, end));
      in.erase(0, end);
      if (pieces.empty()) {
        socket_.close();
        co_return;
      }
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
          pause_.expires_after(std::chrono::milliseconds(20));
          co_await pause_.async_wait(as_tuple(asio::use_awaitable));
        }
        auto [ec, n] =
            co_await asio::async_write(socket_, asio::buffer(pieces[i]), as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
    }
    // Until the connection closes, the test's loop ends, or the test's guard passes.
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(bytes), as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer pause_;
  std::vector<std::vector<std::string>> answers_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  void open(std::vector<std::vector<std::string>> answers) {
    // Those of an earlier case stay until the end: their tasks may still be on the loop.
    if (camera) retired.emplace_back(std::move(camera), std::move(connection));
    camera = std::make_unique<ScriptedCamera>(io, std::move(answers));
    settings = cameraSettings("127.0.0.1", camera->port(), 60, "admin", "secret");
    connection = std::make_unique<Connection>(settings, io.get_executor(), [this] { return stopped; });
    std::optional<std::optional<std::string>> failed;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { failed = co_await connection->Connect(nullptr); },
        asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return failed.has_value(); }));
    ASSERT_EQ(*failed, std::nullopt);
  }

  Reply request(const RequestLine& line, On401 on401 = On401::kAuthorizeAgain) {
    std::optional<Reply> reply;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { reply = co_await connection->Request(line, on401); },
        asio::detached);
    EXPECT_TRUE(runUntil(io, [&] { return reply.has_value(); }));
    return reply.value_or(Reply{});
  }

  std::string uri() const { return settings.fullUri; }

  asio::io_context io{1};
  CameraSettings settings;
  std::unique_ptr<ScriptedCamera> camera;
  std::unique_ptr<Connection> connection;
  std::vector<std::pair<std::unique_ptr<ScriptedCamera>, std::unique_ptr<Connection>>> retired;
  bool stopped = false;
};

std::string answer(int cseq, std::string_view status = "200 OK", std::string_view more = "") {
  return fmt::format("RTSP/1.0 {}\r\nCSeq: {}\r\n{}\r\n", status, cseq, more);
}

constexpr char kDigest[] = "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\"\r\n";
// A new nonce the camera says is fresh: the authenticator would answer it again; the connection
// answers one 401 of a request, not two.
constexpr char kStaleDigest[] = "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n2\", stale=true\r\n";
constexpr char kBasic[] = "WWW-Authenticate: Basic realm=\"cam\"\r\n";
constexpr char kSdp[] = "v=0\r\nm=video 0 RTP/AVP 96\r\na=control:track1\r\n";

// One DESCRIBE, answered as each row's camera answers it.
TEST_F(ConnectionTest, OneRequestAndWhatItsAnswersBecome) {
  const std::string sdpAnswer =
      answer(1, "200 OK", fmt::format("Content-Length: {}\r\n", std::string_view(kSdp).size())) + kSdp;
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> answers;
    On401 on401 = On401::kAuthorizeAgain;
    Reply::Kind kind = Reply::Kind::kAnswered;
    int status = 200;             // of the answer handed back
    std::string body{};           // of the answer handed back
    std::size_t requests = 1;     // on the wire
    std::string secondAuth{};     // how the second request's Authorization line starts, if there is one
    std::string line{};           // when refused or unanswered
    std::size_t earlyFrames = 0;  // kept for the reader
  } cases[] = {
      {.name = "answer_as_it_comes", .answers = {{answer(1)}}},
      {.name = "body_after_the_header_by_content_length", .answers = {{sdpAnswer}}, .body = kSdp},
      {.name = "answer_split_across_reads",
       .answers = {{sdpAnswer.substr(0, 7), sdpAnswer.substr(7, 20), sdpAnswer.substr(27, 30),
                    sdpAnswer.substr(57)}},
       .body = kSdp},
      {.name = "a_frame_before_the_answer_is_kept_for_the_reader",
       .answers = {{std::string("$\x00\x00\x04"
                                "abcd",
                                8) +
                    answer(1)}},
       .earlyFrames = 1},
      {.name = "digest_401_answered_once",
       .answers = {{answer(1, "401 Unauthorized", kDigest)}, {answer(2)}},
       .requests = 2,
       .secondAuth = "Authorization: Digest username=\"admin\", realm=\"cam\", nonce=\"n1\", uri=\""},
      {.name = "basic_401_answered_once",
       .answers = {{answer(1, "401 Unauthorized", kBasic)}, {answer(2)}},
       .requests = 2,
       .secondAuth = "Authorization: Basic YWRtaW46c2VjcmV0\r\n"},
      {.name = "second_401_is_a_refusal",
       .answers = {{answer(1, "401 Unauthorized", kDigest)}, {answer(2, "401 Unauthorized", kStaleDigest)}},
       .kind = Reply::Kind::kRefused,
       .requests = 2,
       .secondAuth = "Authorization: Digest ",
       .line = "camera refused DESCRIBE: RTSP/1.0 401 Unauthorized"},
      {.name = "401_without_a_usable_challenge_is_a_refusal",
       .answers = {{answer(1, "401 Unauthorized", "WWW-Authenticate: Bearer\r\n")}},
       .kind = Reply::Kind::kRefused,
       .line = "camera refused DESCRIBE: RTSP/1.0 401 Unauthorized"},
      {.name = "401_handed_back_when_asked",
       .answers = {{answer(1, "401 Unauthorized", kDigest)}},
       .on401 = On401::kHandBack,
       .status = 401},
      {.name = "camera_closes_instead_of_answering",
       .answers = {{}},
       .kind = Reply::Kind::kNoAnswer,
       .line = "camera message receive failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open(c.answers));
    const RequestLine describe{.method = "DESCRIBE", .uri = uri(), .acceptSdp = true};
    const Reply reply = request(describe, c.on401);
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.line, c.line);
    if (c.kind == Reply::Kind::kAnswered) {
      EXPECT_EQ(reply.response.status, c.status);
      EXPECT_EQ(reply.response.Body(), c.body);
      EXPECT_EQ(reply.response.Header("cseq"), std::to_string(c.requests));
    }
    EXPECT_EQ(connection->TakeEarly().size(), c.earlyFrames);
    ASSERT_EQ(camera->requests.size(), c.requests);
    const std::string first = fmt::format(
        "DESCRIBE {} RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 1\r\n{}\r\n", uri(), kUserAgent);
    EXPECT_EQ(camera->requests[0], first);
    if (c.requests > 1) {
      const std::string& second = camera->requests[1];
      EXPECT_TRUE(second.starts_with(fmt::format(
          "DESCRIBE {} RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 2\r\n{}", uri(), c.secondAuth)))
          << second;
      if (c.secondAuth.starts_with("Authorization: Digest username")) {
        EXPECT_NE(second.find(fmt::format("uri=\"{}\", response=\"", uri())), std::string::npos) << second;
      }
      EXPECT_TRUE(second.ends_with(fmt::format("\r\n{}\r\n", kUserAgent))) << second;
    }
  }
}

// Each request carries the next CSeq once the one before has gone, and the Session header once
// the camera has given an id, only where asked for.
TEST_F(ConnectionTest, CSeqCountsAndTheSessionIsStampedOnceGiven) {
  ASSERT_NO_FATAL_FAILURE(
      open({{answer(1)}, {answer(2, "200 OK", "Session: abc;timeout=60\r\n")}, {answer(3)}, {answer(4)}}));
  const RequestLine options{.method = "OPTIONS", .uri = settings.biosUri, .withSession = true};
  const RequestLine setup{
      .method = "SETUP", .uri = uri(), .extra = "Transport: RTP/AVP/TCP;interleaved=0-1\r\n"};
  const RequestLine play{.method = "PLAY", .uri = uri(), .withSession = true};
  const RequestLine describe{.method = "DESCRIBE", .uri = uri()};
  EXPECT_TRUE(request(options).Answered());
  EXPECT_TRUE(request(setup).Answered());
  EXPECT_FALSE(connection->HasSession());
  connection->UseSession("abc");
  EXPECT_TRUE(request(play).Answered());
  EXPECT_TRUE(request(describe).Answered());
  const std::string want[] = {
      fmt::format("OPTIONS {} RTSP/1.0\r\nCSeq: 1\r\n{}\r\n", settings.biosUri, kUserAgent),
      fmt::format("SETUP {} RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n{}\r\n", uri(),
                  kUserAgent),
      fmt::format("PLAY {} RTSP/1.0\r\nCSeq: 3\r\nSession: abc\r\n{}\r\n", uri(), kUserAgent),
      fmt::format("DESCRIBE {} RTSP/1.0\r\nCSeq: 4\r\n{}\r\n", uri(), kUserAgent),
  };
  ASSERT_EQ(camera->requests.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i)
    EXPECT_EQ(camera->requests[i], want[i]) << "request " << i + 1;
}

// The original dialect's one response goes on OPTIONS and TEARDOWN alone; a 401 to any other
// request is answered the standard way, which every request follows from then on.
TEST_F(ConnectionTest, OriginalDialectGivesWayToTheStandardOneOnAChallengeToAnotherRequest) {
  ASSERT_NO_FATAL_FAILURE(
      open({{answer(1)}, {answer(2, "401 Unauthorized", kDigest)}, {answer(3)}, {answer(4)}}));
  connection->UseAuthorizer(std::make_unique<OriginalAuthorizer>(settings, DigestChallenge{"own", "n0"}));
  const RequestLine options{.method = "OPTIONS", .uri = settings.biosUri};
  const RequestLine describe{.method = "DESCRIBE", .uri = uri()};
  EXPECT_TRUE(request(options).Answered());
  EXPECT_TRUE(request(describe).Answered());
  EXPECT_EQ(connection->Kind(), Dialect::kStandard);
  EXPECT_TRUE(request(options).Answered());
  ASSERT_EQ(camera->requests.size(), 4u);
  const std::string own = fmt::format(
      "Authorization: Digest username=\"admin\", realm=\"own\", nonce=\"n0\", uri=\"{}\"", settings.biosUri);
  EXPECT_NE(camera->requests[0].find(own), std::string::npos) << camera->requests[0];
  EXPECT_EQ(camera->requests[1].find("Authorization"), std::string::npos) << camera->requests[1];
  EXPECT_NE(camera->requests[2].find("realm=\"cam\", nonce=\"n1\""), std::string::npos)
      << camera->requests[2];
  EXPECT_NE(camera->requests[3].find("realm=\"cam\", nonce=\"n1\""), std::string::npos)
      << camera->requests[3];
}

// A stop while a request is out ends it as stopped, saying whether the request went whole: what
// follows (the TEARDOWN behind it) is the owner's.
TEST_F(ConnectionTest, RequestEndsAsStoppedOnceTheOwnerStopped) {
  ASSERT_NO_FATAL_FAILURE(open({{answer(1)}}));
  const RequestLine options{.method = "OPTIONS", .uri = settings.biosUri};
  stopped = true;
  const Reply reply = request(options);
  EXPECT_EQ(reply.kind, Reply::Kind::kStopped);
  EXPECT_TRUE(reply.written);
  EXPECT_FALSE(connection->Writing());
}

}  // namespace
}  // namespace vrqnd
