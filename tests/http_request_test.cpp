/*
 * Checks the parts behind a small HTTP endpoint: reading a request head, building a response,
 * naming console events and choosing which connection to close. Request heads run through a table
 * whose rows give the bytes and the verdict: complete, incomplete, bad or too large. Complete rows
 * also check the method, the path and where the head ends, and two more tests try the prefixes of
 * a good request and bytes that follow one. The functions are called with plain values, so no
 * socket is opened.
 */
#include "ops/http_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/endpoint.hpp"
#include "ops/stop_signals.hpp"

namespace vrqnd {
namespace {

using State = RequestHead::State;

// method and path matter for complete rows alone. The unnamed namespace keeps this type apart from
// the Case in the frame cutter's tests.
struct Case {
  const char* name;
  std::string bytes;
  State state;
  const char* method = "";
  const char* path = "";
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const std::string kProbe =
    "GET /healthz HTTP/1.1\r\nHost: 10.0.0.7:9100\r\nUser-Agent: kube-probe/1.29\r\n\r\n";

// kBad does not wait for the end of the head: the single byte 0x16 is enough. The size limit is
// 8192 bytes, and 19 bytes stand before the padding. Padding of 8192 - 19 thus reaches the limit
// without an end and is too large, one byte fewer is still incomplete, and 8192 - 23 leaves room
// for the four closing bytes. Literals with a NUL inside are given their length, or the string
// would stop there.
const Case kCases[] = {
    {"probe", kProbe, State::kComplete, "GET", "/healthz"},
    {"query_left_out_of_path", "GET /metrics?x=1&y HTTP/1.0\r\n\r\n", State::kComplete, "GET", "/metrics"},
    {"bare_line_feeds", "HEAD /metrics HTTP/1.1\nHost: a\n\n", State::kComplete, "HEAD", "/metrics"},
    {"body_is_not_read", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", State::kComplete, "POST",
     "/x"},
    {"empty_header_value", "GET / HTTP/1.1\r\nX-Empty:\r\n\r\n", State::kComplete, "GET", "/"},
    {"non_ascii_in_a_value", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", State::kComplete, "GET", "/"},
    {"nothing_yet", "", State::kIncomplete},
    {"half_a_method", "GE", State::kIncomplete},
    {"request_line_without_end", "GET /healthz HTTP/1.", State::kIncomplete},
    {"cr_before_its_lf", "GET / HTTP/1.1\r", State::kIncomplete},
    {"headers_without_blank_line", "GET / HTTP/1.1\r\nHost: a\r\n", State::kIncomplete},
    {"half_a_header", "GET / HTTP/1.1\r\nHos", State::kIncomplete},
    {"binary_garbage", std::string("\x16\x03\x01\x02\x00\x01\x00", 7), State::kBad},
    {"tls_hello_starts_bad_at_once", "\x16", State::kBad},
    {"lower_case_is_a_token_too_but_no_target", "get\r\n\r\n", State::kBad},
    {"no_version", "GET /healthz\r\n\r\n", State::kBad},
    {"http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", State::kBad},
    {"absolute_form", "GET http://a/healthz HTTP/1.1\r\n\r\n", State::kBad},
    {"wrong_version_seen_early", "GET / HTTP/2", State::kBad},
    {"version_too_long", "GET / HTTP/1.11\r\n\r\n", State::kBad},
    {"two_spaces", "GET  / HTTP/1.1\r\n\r\n", State::kBad},
    {"space_before_method", " GET / HTTP/1.1\r\n\r\n", State::kBad},
    {"leading_blank_line", "\r\nGET / HTTP/1.1\r\n\r\n", State::kBad},
    {"control_byte_in_target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), State::kBad},
    {"cr_inside_a_line", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", State::kBad},
    {"folded_header", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", State::kBad},
    {"header_without_colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", State::kBad},
    {"space_in_header_name", "GET / HTTP/1.1\r\nHo st: a\r\n\r\n", State::kBad},
    {"nul_in_header_value", std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), State::kBad},
    {"header_past_8_KiB", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", State::kTooLarge},
    {"endless_header_at_the_limit", "GET / HTTP/1.1\r\nX: " + std::string(8192 - 19, 'a'), State::kTooLarge},
    {"one_byte_below_the_limit", "GET / HTTP/1.1\r\nX: " + std::string(8192 - 20, 'a'), State::kIncomplete},
    {"head_of_exactly_the_limit", "GET / HTTP/1.1\r\nX: " + std::string(8192 - 23, 'a') + "\r\n\r\n",
     State::kComplete, "GET", "/"},
};

class ParseRequestHead : public ::testing::TestWithParam<Case> {};

TEST_P(ParseRequestHead, ReadsTheHeadOrSaysWhyNot) {
  const Case& c = GetParam();

  const RequestHead head = parseRequestHead(c.bytes);

  ASSERT_EQ(head.state, c.state);
  if (c.state != State::kComplete) return;
  EXPECT_EQ(head.method, c.method);
  EXPECT_EQ(head.path, c.path);
  // The head ends right after its blank line.
  EXPECT_EQ(parseRequestHead(c.bytes.substr(0, head.length)).state, State::kComplete);
  // One byte fewer must be incomplete, so length is the shortest complete head and counts nothing
  // of a body, such as the hello in the POST row.
  EXPECT_EQ(parseRequestHead(c.bytes.substr(0, head.length - 1)).state, State::kIncomplete);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseRequestHead, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseRequestHeadPrefixes, EveryPrefixOfAGoodRequestIsIncomplete) {
  // Stops one byte short of the full probe, which would be complete; n = 0 covers empty input.
  for (std::size_t n = 0; n < kProbe.size(); ++n) {
    EXPECT_EQ(parseRequestHead(kProbe.substr(0, n)).state, State::kIncomplete) << n;
  }
}

TEST(ParseRequestHeadPrefixes, LengthStopsAtTheBlankLine) {
  const RequestHead head = parseRequestHead(kProbe + "GET /next HTTP/1.1\r\n");
  ASSERT_EQ(head.state, State::kComplete);
  EXPECT_EQ(head.length, kProbe.size());
}

TEST(HttpResponse, ClosesAndCountsTheBody) {
  EXPECT_EQ(
      httpResponse(200, "text/plain", "ok\n"),
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n");
  // With false the body is left out, yet Content-Length still says 5, as an answer to HEAD needs.
  EXPECT_EQ(
      httpResponse(404, "text/plain", "nope\n", false),
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  EXPECT_NE(httpResponse(405, "text/plain", "").find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
}

// Bare numbers let this build where the Windows headers do not exist. Windows has no event 3, so
// that row tries a number outside the set.
TEST(ConsoleEventName, StopsOnEveryEventButLogoff) {
  // CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT
  EXPECT_EQ(consoleEventName(0), "Ctrl+C");
  EXPECT_EQ(consoleEventName(1), "Ctrl+Break");
  EXPECT_EQ(consoleEventName(2), "the console closing");
  EXPECT_EQ(consoleEventName(5), "");
  EXPECT_EQ(consoleEventName(6), "the system shutting down");
  EXPECT_EQ(consoleEventName(3), "");
}

TEST(ConnectionToClose, TheOldestWaitingOnItsClientElseTheOldest) {
  const struct {
    const char* name;
    std::vector<bool> answering;  // of the open connections, oldest first
    std::size_t closed;
  } cases[] = {
      {"all_waiting_the_oldest", {false, false, false}, 0},
      {"the_oldest_answering_is_kept", {true, false, false}, 1},
      {"only_the_newest_waiting", {true, true, false}, 2},
      {"all_answering_the_oldest", {true, true, true}, 0},
      {"one_slot", {false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // std::vector<bool> packs its bits and cannot back a span of bool, so the flags are copied to
    // a plain array. A row can hold at most 16 connections.
    bool flags[16] = {};
    for (std::size_t i = 0; i < c.answering.size(); ++i) flags[i] = c.answering[i];
    EXPECT_EQ(connectionToClose(std::span<const bool>(flags, c.answering.size())), c.closed);
  }
}

}  // namespace
}  // namespace vrqnd
