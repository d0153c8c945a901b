#include "camera/rtsp.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "camera/auth.hpp"

namespace vrqnd {
namespace {

constexpr const char* kBios = "rtsp://192.0.2.10:554";
constexpr const char* kFull = "rtsp://192.0.2.10:554/cam/realmonitor?channel=1&subtype=0";
const Credentials kCred{"admin", "Login to X", "abc123", "72a5d18940fd3e9485d0903aeea2c646"};

// A request's first line, to name its row by.
std::string requestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// The original dialect's requests, built as the session builds them.
TEST(Requests, AreByteExact) {
  const std::string optionsAuth = digestAuthorizationLine(kBios, kCred);
  const std::string teardownAuth = digestAuthorizationLine(kFull, kCred);
  const std::string setupUri = std::string(kFull) + "/trackID=0";
  struct Case {
    std::string got, want;
  } cases[] = {
      {buildRequest({.method = "OPTIONS", .uri = kBios, .seq = 1}), "OPTIONS rtsp://192.0.2.10:554 RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: Corvik.VR-PX\r\n\r\n"},
      {buildRequest({.method = "OPTIONS", .uri = kBios, .seq = 2, .acceptSdp = true, .authorization = optionsAuth}),
       "OPTIONS rtsp://192.0.2.10:554 RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 2\r\n"
       "Authorization: Digest username=\"admin\", realm=\"Login to X\", nonce=\"abc123\", "
       "uri=\"rtsp://192.0.2.10:554\", response=\"72a5d18940fd3e9485d0903aeea2c646\"\r\n"
       "User-Agent: Corvik.VR-PX\r\n\r\n"},
      {buildRequest({.method = "DESCRIBE", .uri = kFull, .seq = 3}),
       "DESCRIBE rtsp://192.0.2.10:554/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\nCSeq: 3\r\n"
       "User-Agent: Corvik.VR-PX\r\n\r\n"},
      {buildRequest({.method = "SETUP", .uri = setupUri, .seq = 4, .extra = kInterleavedTransport}),
       "SETUP rtsp://192.0.2.10:554/cam/realmonitor?channel=1&subtype=0/trackID=0 RTSP/1.0\r\nCSeq: 4\r\n"
       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nUser-Agent: Corvik.VR-PX\r\n\r\n"},
      {buildRequest({.method = "PLAY", .uri = kFull, .seq = 5, .session = "12345678", .extra = kPlayRange}),
       "PLAY rtsp://192.0.2.10:554/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\nCSeq: 5\r\n"
       "Session: 12345678\r\nRange: npt=0.000-\r\nUser-Agent: Corvik.VR-PX\r\n\r\n"},
      {buildRequest(
           {.method = "TEARDOWN", .uri = kFull, .seq = 9, .authorization = teardownAuth, .session = "12345678"}),
       "TEARDOWN rtsp://192.0.2.10:554/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\nCSeq: 9\r\n"
       "Authorization: Digest username=\"admin\", realm=\"Login to X\", nonce=\"abc123\", "
       "uri=\"rtsp://192.0.2.10:554/cam/realmonitor?channel=1&subtype=0\", "
       "response=\"72a5d18940fd3e9485d0903aeea2c646\"\r\nSession: 12345678\r\nUser-Agent: Corvik.VR-PX\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(requestLine(c.want));
    EXPECT_EQ(c.got, c.want);
  }
}

// The standard forms a session sends: the same builder, the headers it stamps in their order.
TEST(Requests, StandardFormsStampHeadersInOrder) {
  const std::string auth = "Authorization: Digest username=\"u\", response=\"r\"\r\n";
  struct Case {
    RequestFields fields;
    std::string want;
  } cases[] = {
      {{.method = "DESCRIBE", .uri = kFull, .seq = 3, .authorization = auth},
       "DESCRIBE rtsp://192.0.2.10:554/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\nCSeq: 3\r\n" + auth +
           "User-Agent: Corvik.VR-PX\r\n\r\n"},
      {{.method = "SETUP", .uri = "rtsp://h/s/stream=0", .seq = 4, .authorization = auth, .extra = kInterleavedTransport},
       "SETUP rtsp://h/s/stream=0 RTSP/1.0\r\nCSeq: 4\r\n" + auth +
           "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nUser-Agent: Corvik.VR-PX\r\n\r\n"},
      {{.method = "PLAY", .uri = "rtsp://h/s/", .seq = 5, .authorization = auth, .session = "T_.z5", .extra = kPlayRange},
       "PLAY rtsp://h/s/ RTSP/1.0\r\nCSeq: 5\r\n" + auth +
           "Session: T_.z5\r\nRange: npt=0.000-\r\nUser-Agent: Corvik.VR-PX\r\n\r\n"},
      {{.method = "OPTIONS", .uri = kBios, .seq = 6, .session = "T_.z5"},
       "OPTIONS rtsp://192.0.2.10:554 RTSP/1.0\r\nCSeq: 6\r\nSession: T_.z5\r\nUser-Agent: Corvik.VR-PX\r\n\r\n"},
      {{.method = "TEARDOWN", .uri = "rtsp://h/s/", .seq = 7, .authorization = auth, .session = "T_.z5"},
       "TEARDOWN rtsp://h/s/ RTSP/1.0\r\nCSeq: 7\r\n" + auth + "Session: T_.z5\r\nUser-Agent: Corvik.VR-PX\r\n\r\n"},
      // A TEARDOWN before any SETUP has no session to name.
      {{.method = "TEARDOWN", .uri = kFull, .seq = 2},
       "TEARDOWN rtsp://192.0.2.10:554/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\nCSeq: 2\r\n"
       "User-Agent: Corvik.VR-PX\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(requestLine(c.want));
    EXPECT_EQ(buildRequest(c.fields), c.want);
  }
}

struct ChallengeCase {
  const char* name;
  std::string response;
  // An empty optional means that no usable challenge was found, which differs from a challenge
  // whose realm and nonce are empty strings.
  std::optional<DigestChallenge> expected;
  friend void PrintTo(const ChallengeCase& c, std::ostream* os) { *os << c.name; }
};

// Stops short of the blank line so that each case can add its own headers and end the block. It
// must stand above the table, since globals in one source file are initialized from top to bottom.
const std::string kHead = "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n";

// Headers are parsed properly first, with names and schemes in any case, parameters in any order
// and a Basic challenge passed over. The one-line form is the fallback: in realm="a"b",nonce="n"
// the realm runs up to the marker ",nonce=" and so keeps its inner quote. The unterminated case
// lacks that marker, because no quote closes its realm before the comma, and yields nothing.
const ChallengeCase kChallenges[] = {
    {"camera_form", kHead + "WWW-Authenticate: Digest realm=\"Login to X\",nonce=\"0d4a6f\"\r\n\r\n",
     DigestChallenge{"Login to X", "0d4a6f"}},
    {"space_after_comma", kHead + "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n",
     DigestChallenge{"r", "n"}},
    {"any_order_and_extras",
     kHead + "WWW-Authenticate: Digest algorithm=MD5, nonce=\"n1\" , qop=\"auth\",realm=\"r1\", stale=FALSE\r\n\r\n",
     DigestChallenge{"r1", "n1"}},
    {"stale_on_the_same_line", kHead + "WWW-Authenticate: Digest realm=\"r\",nonce=\"n\",stale=\"FALSE\"\r\n\r\n",
     DigestChallenge{"r", "n"}},
    {"token_values", kHead + "WWW-Authenticate: Digest realm=r,nonce=n\r\n\r\n", DigestChallenge{"r", "n"}},
    {"header_name_case", kHead + "www-authenticate: DIGEST realm=\"r\",nonce=\"n\"\r\n\r\n",
     DigestChallenge{"r", "n"}},
    {"basic_first_then_digest",
     kHead + "WWW-Authenticate: Basic realm=\"b\"\r\nWWW-Authenticate: Digest realm=\"r\",nonce=\"n\"\r\n\r\n",
     DigestChallenge{"r", "n"}},
    {"two_schemes_one_header", kHead + "WWW-Authenticate: Basic realm=\"b\", Digest realm=\"r\", nonce=\"n\"\r\n\r\n",
     DigestChallenge{"r", "n"}},
    {"escaped_quote", kHead + "WWW-Authenticate: Digest realm=\"a\\\"b\",nonce=\"n\"\r\n\r\n",
     DigestChallenge{"a\"b", "n"}},
    // Malformed quoting falls back to the one-line form, which takes everything between the markers.
    {"stray_quote_one_line_form", kHead + "WWW-Authenticate: Digest realm=\"a\"b\",nonce=\"n\"\r\n\r\n",
     DigestChallenge{"a\"b", "n"}},
    {"one_line_form_outside_a_header", "RTSP/1.0 401\r\nX: Digest realm=\"r\",nonce=\"n\"\r\n\r\n",
     DigestChallenge{"r", "n"}},
    {"no_challenge", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", std::nullopt},
    {"basic_only", kHead + "WWW-Authenticate: Basic realm=\"b\"\r\n\r\n", std::nullopt},
    {"digest_without_nonce", kHead + "WWW-Authenticate: Digest realm=\"r\"\r\n\r\n", std::nullopt},
    {"empty_values_one_line_form", kHead + "WWW-Authenticate: Digest realm=\"\",nonce=\"\"\r\n\r\n",
     DigestChallenge{"", ""}},
    {"unterminated_quote", kHead + "WWW-Authenticate: Digest realm=\"r,nonce=\"n\r\n\r\n", std::nullopt},
};

class ChallengeParsing : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(ChallengeParsing, FindsRealmAndNonce) {
  EXPECT_EQ(parseChallenge(GetParam().response), GetParam().expected);
}

// These run as Table/ChallengeParsing, while the plain TESTs further down run as ChallengeParsing,
// so a test filter has to name both.
INSTANTIATE_TEST_SUITE_P(Table, ChallengeParsing, ::testing::ValuesIn(kChallenges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChallengeParsing, KeepsEveryParameterForLaterUse) {
  auto all = parseAuthChallenges(kHead +
                                 "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", opaque=\"o\", qop=\"auth,auth-int\", "
                                 "algorithm=SHA-256, stale=true\r\n\r\n");
  ASSERT_EQ(all.size(), 1u);
  ASSERT_NE(all[0].Param("qop"), nullptr);
  EXPECT_EQ(*all[0].Param("qop"), "auth,auth-int");
  EXPECT_EQ(*all[0].Param("ALGORITHM"), "SHA-256");
  EXPECT_EQ(*all[0].Param("opaque"), "o");
  EXPECT_EQ(all[0].Param("domain"), nullptr);
}

struct SessionCase {
  const char* name;
  std::string response;
  // The timeout inside the header is optional by itself: an id without one is still a session, but
  // a timeout without an id is not.
  std::optional<SessionHeader> expected;
  friend void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }
};

const std::string kOk = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n";

// The id ends at the first character outside letters, digits and $-_.+, so a space before the
// semicolon is not part of it, and spaces around the timeout's equals sign are accepted. Digits
// after X-Session are taken as well, so a number can be found even when no header is named exactly
// Session.
const SessionCase kSessions[] = {
    {"digits_with_timeout", kOk + "Session: 12345678;timeout=60\r\n\r\n", SessionHeader{"12345678", 60}},
    {"digits_only", kOk + "Session: 987\r\n\r\n", SessionHeader{"987", std::nullopt}},
    {"alphanumeric", kOk + "Session: 8.bIcS0nHxR4djWY\r\n\r\n", SessionHeader{"8.bIcS0nHxR4djWY", std::nullopt}},
    {"all_id_characters", kOk + "Session: aZ09$-_.+ ;timeout = 30\r\n\r\n", SessionHeader{"aZ09$-_.+", 30}},
    {"header_name_case", kOk + "session:abc;Timeout=5\r\n\r\n", SessionHeader{"abc", 5}},
    {"other_parameters", kOk + "Session: 77;foo=bar;timeout=120\r\n\r\n", SessionHeader{"77", 120}},
    {"no_session", kOk + "Transport: RTP/AVP/TCP\r\n\r\n", std::nullopt},
    {"empty_session", kOk + "Session: ;timeout=60\r\n\r\n", std::nullopt},
    {"digits_after_other_header_name", kOk + "X-Session: 55\r\n\r\n", SessionHeader{"55", std::nullopt}},
};

class SessionParsing : public ::testing::TestWithParam<SessionCase> {};

TEST_P(SessionParsing, TakesTheSessionId) { EXPECT_EQ(parseSession(GetParam().response), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Table, SessionParsing, ::testing::ValuesIn(kSessions),
                         [](const auto& info) { return std::string(info.param.name); });

struct TransportCase {
  const char* name;
  std::string transport;  // the header line(s) of a SETUP answer
  std::optional<InterleavedChannels> expected;
  friend void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }
};

const TransportCase kTransports[] = {
    {"as_asked", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", InterleavedChannels{0, 1}},
    {"other_pair_and_parameters",
     "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=1A2B3C4D;mode=\"PLAY\"\r\n",
     InterleavedChannels{2, 3}},
    {"one_channel_and_its_rtcp", "Transport: RTP/AVP/TCP;interleaved=4\r\n", InterleavedChannels{4, 5}},
    {"one_channel_at_the_top", "Transport: RTP/AVP/TCP;interleaved=255\r\n", InterleavedChannels{255, 255}},
    {"name_case_and_spaces", "transport: RTP/AVP/TCP; Interleaved = 6-7 \r\n", InterleavedChannels{6, 7}},
    {"highest_channels", "Transport: RTP/AVP/TCP;interleaved=254-255\r\n", InterleavedChannels{254, 255}},
    {"first_spec_of_several", "Transport: RTP/AVP/TCP;interleaved=8-9,RTP/AVP/TCP;interleaved=0-1\r\n",
     InterleavedChannels{8, 9}},
    {"udp_only", "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001\r\n", std::nullopt},
    {"no_transport", "", std::nullopt},
    {"in_another_header", "X-Transport: RTP/AVP/TCP;interleaved=2-3\r\n", std::nullopt},
    {"not_numbers", "Transport: RTP/AVP/TCP;interleaved=a-b\r\n", std::nullopt},
    {"backwards", "Transport: RTP/AVP/TCP;interleaved=3-2\r\n", std::nullopt},
    {"beyond_a_byte", "Transport: RTP/AVP/TCP;interleaved=0-256\r\n", std::nullopt},
    {"negative", "Transport: RTP/AVP/TCP;interleaved=-1-1\r\n", std::nullopt},
    {"empty", "Transport: RTP/AVP/TCP;interleaved=\r\n", std::nullopt},
    {"malformed_first_decides", "Transport: RTP/AVP/TCP;interleaved=x,RTP/AVP/TCP;interleaved=0-1\r\n",
     std::nullopt},
};

class TransportParsing : public ::testing::TestWithParam<TransportCase> {};

TEST_P(TransportParsing, NamesTheInterleavedChannels) {
  EXPECT_EQ(parseInterleaved(kOk + "Session: 1\r\n" + GetParam().transport + "\r\n"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, TransportParsing, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InterleavedChannels, ContainEachChannelFromFirstToLast) {
  const InterleavedChannels asked{};
  EXPECT_TRUE(asked.Contains(0));
  EXPECT_TRUE(asked.Contains(1));
  EXPECT_FALSE(asked.Contains(2));
  EXPECT_FALSE(asked.Contains(255));
  const InterleavedChannels named{4, 6};
  EXPECT_FALSE(named.Contains(3));
  EXPECT_TRUE(named.Contains(4));
  EXPECT_TRUE(named.Contains(6));
  EXPECT_FALSE(named.Contains(7));
}

TEST(ChallengeParsing, OneLineFormIsFoundInOnePassOverAHostileAnswer) {
  // The handshake takes an answer of up to 1 MiB of body. A body of nothing but starts of the
  // one-line form, with no line end, would keep a search that looks through the rest of the
  // text for every start and every realm end busy for hours, and the bridge with it.
  std::string run;
  while (run.size() < 1024 * 1024) run += "Digest realm=\"r\",nonce=\"n";
  // The length counts the quote and CRLF that only the second answer has. The first is three bytes
  // short, and with no line end to close the nonce it must give nothing.
  const std::string head =
      "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nContent-Length: " + std::to_string(run.size() + 3) + "\r\n\r\n";
  EXPECT_EQ(parseChallenge(head + run), std::nullopt);
  // With the line ended, the first start matches, its nonce running to the end of the line.
  EXPECT_EQ(parseChallenge(head + run + "\"\r\n"), (DigestChallenge{"r", run.substr(24)}));
}

// The compared text is "RTSP/1.0 200 OK", 15 characters, and case matters. "OKAY" passes because
// nothing after the 15th is looked at, and an answer cut to 14 characters fails.
TEST(PlayAnswer, AcceptedOnTheFirstFifteenCharacters) {
  EXPECT_TRUE(playAccepted("RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n"));
  EXPECT_TRUE(playAccepted("RTSP/1.0 200 OKAY whatever"));
  EXPECT_FALSE(playAccepted("RTSP/1.0 200 O"));
  EXPECT_FALSE(playAccepted("RTSP/1.0 454 Session Not Found\r\n\r\n"));
  EXPECT_FALSE(playAccepted("rtsp/1.0 200 ok\r\n\r\n"));
  EXPECT_FALSE(playAccepted(""));
}

// A frame is a dollar sign, a channel byte, a two-byte length with the high byte first, and the
// payload. One call gives one piece, so with two frames ahead of the answer only the first is
// reported.
TEST(AnswerPiece, FramesBeforeAnAnswerAreCutOutWhole) {
  using Kind = AnswerPiece::Kind;
  // The length 0x1c is 28, so the whole frame is 32 bytes. The literals with NUL bytes state their
  // size, because a plain C string would end at the first one.
  const std::string sr = std::string("$\x01\x00\x1c", 4) + std::string(28, 'r');  // an RTCP sender report
  const std::string rtp = std::string("$\x00\x00\x05", 4) + "hello";
  const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 1\r\n\r\n";
  const std::string withBody = "RTSP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  struct Case {
    std::string bytes;
    // A default AnswerPiece means that more bytes are needed: a bare dollar sign, part of a frame,
    // or an answer missing its last byte. An announced length of 2000000 is over the 1048576 limit
    // and is refused from the header alone, before a body arrives. A header that runs on for 70000
    // bytes without ending is refused too.
    AnswerPiece want;
  } cases[] = {
      {"", {}},
      {"$", {}},
      {std::string("$\x01\x00", 3), {}},
      {sr.substr(0, 20), {}},
      {sr + rtp + ok, {Kind::kFrame, 32}},
      {rtp + ok, {Kind::kFrame, 9}},
      {std::string("$\x00\x00\x00", 4) + ok, {Kind::kFrame, 4}},
      {ok + rtp, {Kind::kAnswer, ok.size()}},
      {ok.substr(0, ok.size() - 1), {}},
      {withBody + "$", {Kind::kAnswer, withBody.size()}},
      {withBody.substr(0, withBody.size() - 1), {}},
      {"RTSP/1.0 200 OK\r\nContent-Length: 2000000\r\n\r\n", {Kind::kTooLarge}},
      {"RTSP/1.0 200 OK\r\n" + std::string(70000, 'x'), {Kind::kTooLarge}},
  };
  for (const auto& c : cases) {
    const AnswerPiece got = nextAnswerPiece(c.bytes, 1024 * 1024);
    // Only the first 40 bytes are printed, which keeps the 70000-byte case out of a failure
    // message.
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.bytes.substr(0, 40));
  }
}

// The extent is the header block with its blank line, plus as many body bytes as Content-Length
// says. Whatever follows belongs to the next message and is not counted.
TEST(ResponseExtent, HeaderBlockThenContentLengthBody) {
  using State = ResponseExtent::State;
  const std::string sdp = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\n";
  const std::string describe =
      "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  auto whole = measureResponse(describe + "$\0\0\0");
  EXPECT_EQ(whole.state, State::kComplete);
  EXPECT_EQ(whole.headerLength + whole.bodyLength, describe.size());
  // One byte missing from the body is enough to keep the answer incomplete.
  EXPECT_EQ(measureResponse(describe.substr(0, describe.size() - 1)).state, State::kIncomplete);
  EXPECT_EQ(measureResponse("RTSP/1.0 200 OK\r\nCSeq: 3\r\n").state, State::kIncomplete);
  // Bare line feeds end lines as well: 16 bytes of status line, 8 of CSeq and 1 for the blank line
  // make 25.
  EXPECT_EQ(measureResponse("RTSP/1.0 200 OK\nCSeq: 3\n\nrest").headerLength, 25u);
  EXPECT_EQ(measureResponse(std::string("RTSP/1.0 200 OK\r\n") + std::string(70000, 'x')).state, State::kTooLarge);
  // A length that is not a number counts as no body, so the answer ends at its blank line.
  EXPECT_EQ(measureResponse("RTSP/1.0 200 OK\r\ncontent-length: junk\r\n\r\n").bodyLength, 0u);
}

}  // namespace
}  // namespace vrqnd
