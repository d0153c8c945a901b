/*
 * Feeds canned answers to describeControls and short base and control pairs to resolveControl,
 * then compares the URLs that come back. The answers are put together from a shared session head
 * and media sections, so a case spells out just the headers and control lines it is about. A
 * result holds three URLs that build on each other: the base, the session-level control resolved
 * against that base, and the video's control resolved against the second. An answer that yields no
 * video control gives no result at all.
 */
#include "camera/sdp.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vrqnd {
namespace {

// Ends in a query, so a control joined to it lands after the last parameter and not after the
// path: `trackID=0` gives `...&subtype=0/trackID=0`.
constexpr const char* kDahua = "rtsp://192.0.2.10:554/cam/realmonitor?channel=1&subtype=0";
// Has neither a query nor a trailing slash, so a join must supply the slash: `stream=0` gives
// `.../test/stream=0`.
constexpr const char* kGst = "rtsp://127.0.0.1:8554/test";

// Pastes `headers` in as they are, so each one passed must bring its own CRLF; an empty string
// leaves an answer that names no base. Content-Length is taken from the body, so a case can change
// its SDP without a length to correct by hand.
std::string answer(const std::string& headers, const std::string& sdp) {
  return "RTSP/1.0 200 OK\r\nCSeq: 3\r\n" + headers +
         "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// Stops before any `m=` line, so an `a=control` appended directly after it belongs to the session,
// while one appended after kVideo or kAudio belongs to that media. These strings must stay above
// kCases: globals of one source file are initialised from top to bottom, and the table
// concatenates them.
const std::string kSessionHead =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n";
// Carries no control of its own. A case appends one, or leaves it out to check that a video
// without a control gives no result.
const std::string kVideo = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
const std::string kAudio = "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";

struct Case {
  const char* name;
  // The whole response, status line included. `no_body` and `not_sdp` write it out by hand because
  // answer() would add the SDP type; the text body of `not_sdp` is 11 + 13 = 24 bytes, as its
  // Content-Length says, so just the type rules it out.
  std::string answer;
  // What the DESCRIBE was sent to. It serves as the base when the answer has neither Content-Base
  // nor Content-Location.
  const char* requestUrl;
  // Empty where the answer must be turned down as a whole; no case expects a result with some of
  // its URLs missing.
  std::optional<DescribeControls> expected;
};

const Case kCases[] = {
    {"content_base_with_slash",
     answer("Content-Base: rtsp://127.0.0.1:8554/test/\r\n",
            kSessionHead + "a=control:*\r\n" + kVideo + "a=control:stream=0\r\n"),
     kGst,
     DescribeControls{"rtsp://127.0.0.1:8554/test/", "rtsp://127.0.0.1:8554/test/",
                      "rtsp://127.0.0.1:8554/test/stream=0"}},
    {"content_base_without_slash_keeps_the_query",
     answer(std::string("Content-Base: ") + kDahua + "\r\n",
            kSessionHead + kVideo + "a=control:trackID=0\r\n"),
     kDahua, DescribeControls{kDahua, kDahua, std::string(kDahua) + "/trackID=0"}},
    {"content_location_when_no_base",
     answer("Content-Location: rtsp://127.0.0.1:8554/other\r\n",
            kSessionHead + kVideo + "a=control:track1\r\n"),
     kGst,
     DescribeControls{"rtsp://127.0.0.1:8554/other", "rtsp://127.0.0.1:8554/other",
                      "rtsp://127.0.0.1:8554/other/track1"}},
    {"content_base_wins_over_location",
     answer("Content-Location: rtsp://127.0.0.1:8554/loc/\r\nContent-Base: rtsp://127.0.0.1:8554/base/\r\n",
            kSessionHead + kVideo + "a=control:v\r\n"),
     kGst,
     DescribeControls{"rtsp://127.0.0.1:8554/base/", "rtsp://127.0.0.1:8554/base/",
                      "rtsp://127.0.0.1:8554/base/v"}},
    {"request_url_when_no_header", answer("", kSessionHead + kVideo + "a=control:stream=0\r\n"), kGst,
     DescribeControls{kGst, kGst, "rtsp://127.0.0.1:8554/test/stream=0"}},
    {"absolute_control_as_is",
     answer("Content-Base: rtsp://127.0.0.1:8554/test/\r\n",
            kSessionHead + kVideo + "a=control:RTSP://10.0.0.9/media/video1\r\n"),
     kGst,
     DescribeControls{"rtsp://127.0.0.1:8554/test/", "rtsp://127.0.0.1:8554/test/",
                      "RTSP://10.0.0.9/media/video1"}},
    {"media_relative_to_session_control",
     answer("Content-Base: rtsp://127.0.0.1:8554/test/\r\n",
            kSessionHead + "a=control:live\r\n" + kVideo + "a=control:video\r\n"),
     kGst,
     DescribeControls{"rtsp://127.0.0.1:8554/test/", "rtsp://127.0.0.1:8554/test/live",
                      "rtsp://127.0.0.1:8554/test/live/video"}},
    {"absolute_session_control",
     answer("", kSessionHead + "a=control:rtsp://127.0.0.1:8554/agg/\r\n" + kVideo + "a=control:v\r\n"), kGst,
     DescribeControls{kGst, "rtsp://127.0.0.1:8554/agg/", "rtsp://127.0.0.1:8554/agg/v"}},
    {"audio_before_video",
     answer("Content-Base: rtsp://127.0.0.1:8554/test/\r\n",
            kSessionHead + kAudio + "a=control:stream=0\r\n" + kVideo + "a=control:stream=1\r\n"),
     kGst,
     DescribeControls{"rtsp://127.0.0.1:8554/test/", "rtsp://127.0.0.1:8554/test/",
                      "rtsp://127.0.0.1:8554/test/stream=1"}},
    {"first_video_of_two",
     answer("", kSessionHead + kVideo + "a=control:main\r\n" + kVideo + "a=control:sub\r\n"), kGst,
     DescribeControls{kGst, kGst, "rtsp://127.0.0.1:8554/test/main"}},
    {"star_is_the_base",
     answer("Content-Base: rtsp://127.0.0.1:8554/test/\r\n", kSessionHead + kVideo + "a=control:*\r\n"), kGst,
     DescribeControls{"rtsp://127.0.0.1:8554/test/", "rtsp://127.0.0.1:8554/test/",
                      "rtsp://127.0.0.1:8554/test/"}},
    {"path_control_on_the_base_host",
     answer("Content-Base: rtsp://127.0.0.1:8554/test/\r\n",
            kSessionHead + kVideo + "a=control:/x/track0\r\n"),
     kGst,
     DescribeControls{"rtsp://127.0.0.1:8554/test/", "rtsp://127.0.0.1:8554/test/",
                      "rtsp://127.0.0.1:8554/x/track0"}},
    {"bare_line_feeds_and_spaces",
     answer("content-base:   rtsp://127.0.0.1:8554/test/  \r\n",
            "v=0\ns=x\nm=video 0 RTP/AVP 96\na=control:  stream=0  \n"),
     kGst,
     DescribeControls{"rtsp://127.0.0.1:8554/test/", "rtsp://127.0.0.1:8554/test/",
                      "rtsp://127.0.0.1:8554/test/stream=0"}},
    // Content-Base as cameras send it, each with the SETUP URL that results.
    {"base_is_the_request_url_with_query_and_slash",
     answer(std::string("Content-Base: ") + kDahua + "/\r\n",
            kSessionHead + kVideo + "a=control:trackID=0\r\n"),
     kDahua,
     DescribeControls{std::string(kDahua) + "/", std::string(kDahua) + "/",
                      std::string(kDahua) + "/trackID=0"}},
    {"base_without_port",
     answer("Content-Base: rtsp://192.0.2.10/live/\r\n", kSessionHead + kVideo + "a=control:track1\r\n"),
     kDahua,
     DescribeControls{"rtsp://192.0.2.10/live/", "rtsp://192.0.2.10/live/", "rtsp://192.0.2.10/live/track1"}},
    {"base_without_slash",
     answer("Content-Base: rtsp://192.0.2.10:554/live\r\n", kSessionHead + kVideo + "a=control:video\r\n"),
     kDahua,
     DescribeControls{"rtsp://192.0.2.10:554/live", "rtsp://192.0.2.10:554/live",
                      "rtsp://192.0.2.10:554/live/video"}},
    {"base_without_scheme",
     answer("Content-Base: 192.0.2.10:554/cam/realmonitor?channel=1&subtype=0/\r\n",
            kSessionHead + kVideo + "a=control:trackID=1\r\n"),
     kDahua,
     DescribeControls{std::string(kDahua) + "/", std::string(kDahua) + "/",
                      std::string(kDahua) + "/trackID=1"}},
    {"base_without_scheme_or_slash",
     answer("Content-Base: 192.0.2.10:554/live\r\n", kSessionHead + kVideo + "a=control:trackID=0\r\n"),
     kDahua,
     DescribeControls{"rtsp://192.0.2.10:554/live", "rtsp://192.0.2.10:554/live",
                      "rtsp://192.0.2.10:554/live/trackID=0"}},
    {"base_without_scheme_and_star_control",
     answer("Content-Base: 192.0.2.10:554/cam/realmonitor?channel=1&subtype=0/\r\n",
            kSessionHead + kVideo + "a=control:*\r\n"),
     kDahua,
     DescribeControls{std::string(kDahua) + "/", std::string(kDahua) + "/", std::string(kDahua) + "/"}},
    {"ipv6_base_without_scheme",
     answer("Content-Base: [::1]:8554/test/\r\n", kSessionHead + kVideo + "a=control:stream=0\r\n"),
     "rtsp://[::1]:8554/test",
     DescribeControls{"rtsp://[::1]:8554/test/", "rtsp://[::1]:8554/test/",
                      "rtsp://[::1]:8554/test/stream=0"}},
    {"control_with_a_query",
     answer("Content-Base: rtsp://192.0.2.10:554/onvif/\r\n",
            kSessionHead + kVideo + "a=control:trackID=1?transportmode=unicast&profile=Profile_1\r\n"),
     kDahua,
     DescribeControls{"rtsp://192.0.2.10:554/onvif/", "rtsp://192.0.2.10:554/onvif/",
                      "rtsp://192.0.2.10:554/onvif/trackID=1?transportmode=unicast&profile=Profile_1"}},
    {"absolute_control_on_another_host_without_port",
     answer("Content-Base: rtsp://192.0.2.10:554/live/\r\n",
            kSessionHead + kVideo + "a=control:rtsp://192.0.2.77/media/trackID=0\r\n"),
     kDahua,
     DescribeControls{"rtsp://192.0.2.10:554/live/", "rtsp://192.0.2.10:554/live/",
                      "rtsp://192.0.2.77/media/trackID=0"}},
    {"ipv6_base",
     answer("Content-Base: rtsp://[::1]:8554/test/\r\n", kSessionHead + kVideo + "a=control:/x/track0\r\n"),
     "rtsp://[::1]:8554/test",
     DescribeControls{"rtsp://[::1]:8554/test/", "rtsp://[::1]:8554/test/", "rtsp://[::1]:8554/x/track0"}},
    {"no_body", "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Base: rtsp://127.0.0.1:8554/test/\r\n\r\n", kGst,
     std::nullopt},
    {"audio_only", answer("", kSessionHead + kAudio + "a=control:stream=0\r\n"), kGst, std::nullopt},
    {"video_without_control", answer("", kSessionHead + "a=control:*\r\n" + kVideo), kGst, std::nullopt},
    {"empty_video_control", answer("", kSessionHead + kVideo + "a=control:\r\n"), kGst, std::nullopt},
    {"control_of_a_later_video_does_not_count",
     answer("", kSessionHead + kVideo + kVideo + "a=control:sub\r\n"), kGst, std::nullopt},
    {"not_sdp",
     "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Type: text/plain\r\nContent-Length: 24\r\n\r\nm=video "
     "0\r\na=control:x\r\n",
     kGst, std::nullopt},
};

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing case by name.
// Two empty optionals compare equal, which is how the refused answers pass.
TEST(DescribeControls, ResolvesTheSetupAndAggregateUrls) {
  for (const auto& c : kCases) EXPECT_EQ(describeControls(c.answer, c.requestUrl), c.expected) << c.name;
}

TEST(ResolveControl, JoinsTheWayRtspServersExpect) {
  struct {
    const char *base, *control, *expected;
  } cases[] = {
      {"rtsp://h/cam/realmonitor?channel=1&subtype=0", "trackID=0",
       "rtsp://h/cam/realmonitor?channel=1&subtype=0/trackID=0"},
      {"rtsp://h:8554/test/", "stream=0", "rtsp://h:8554/test/stream=0"},
      {"rtsp://h:8554/test", "stream=0", "rtsp://h:8554/test/stream=0"},
      {"rtsp://h:8554/test", "*", "rtsp://h:8554/test"},
      {"rtsp://h:8554/test", "rtsps://g/x", "rtsps://g/x"},
      {"rtsp://h:8554", "/a/b", "rtsp://h:8554/a/b"},
      {"rtsp://h:8554?x=1", "/a", "rtsp://h:8554/a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolveControl(c.base, c.control), c.expected) << c.base << " + " << c.control;
}

}  // namespace
}  // namespace vrqnd
