/*
 * Judges the head of an HTTP/1.x request from the bytes that have arrived, and builds the text of
 * a response. The parser keeps nothing between calls and starts again at the first byte, so a
 * caller passes everything received so far, not just the new bytes. It cuts them into lines, the
 * first for the request line check and the rest for the header check. Both are told whether the
 * line has ended, so a bad start is refused early while a good one may wait.
 */
#include "ops/http_request.hpp"

#include <fmt/format.h>

namespace vrqnd {

namespace {

using State = RequestHead::State;

// RFC 9110's token characters.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool isVisible(char c) { return c > 0x20 && c < 0x7f; }

// A field value: visible bytes, spaces, tabs and bytes past ASCII.
bool isFieldValue(std::string_view s) {
  for (char c : s) {
    // Where char is signed, a byte past ASCII is negative, so the test against 0x80 needs the
    // unsigned value.
    const auto u = static_cast<unsigned char>(c);
    if (!(isVisible(c) || c == ' ' || c == '\t' || u >= 0x80)) return false;
  }
  return true;
}

// A line not yet ended may still become good: judge only the bytes it has.
bool requestLineSoFar(std::string_view line, bool ended, RequestHead& head) {
  const auto firstSpace = line.find(' ');
  const std::string_view method = line.substr(0, firstSpace);
  if (!method.empty() && !isToken(method)) return false;
  // With no space yet, the bytes may be the start of a method; a line that ended this way, even an
  // empty one, is refused.
  if (firstSpace == std::string_view::npos) return !ended;
  if (method.empty()) return false;
  const std::string_view rest = line.substr(firstSpace + 1);
  const auto secondSpace = rest.find(' ');
  const std::string_view target = rest.substr(0, secondSpace);
  if (!target.empty() && target.front() != '/') return false;
  for (char c : target) {
    if (!isVisible(c)) return false;
  }
  if (secondSpace == std::string_view::npos) return !ended;
  if (target.empty()) return false;
  const std::string_view version = rest.substr(secondSpace + 1);
  const auto isPrefixOf = [&](std::string_view full) { return full.substr(0, version.size()) == version; };
  // An ended line needs the whole version, while an open one may hold the start of it: "HTTP/1."
  // passes for now, "HTTP/2" fails at once.
  const bool good = ended ? version == "HTTP/1.0" || version == "HTTP/1.1"
                          : version.size() <= 8 && (isPrefixOf("HTTP/1.0") || isPrefixOf("HTTP/1.1"));
  if (!good) return false;
  head.method = method;
  head.path = target.substr(0, target.find('?'));
  return true;
}

bool headerLineSoFar(std::string_view line, bool ended) {
  // Only an open line with no bytes yet comes here empty: the caller takes an ended empty line as
  // the end of the head.
  if (line.empty()) return true;
  // A line that starts with white space would continue the one before: obsolete, refused.
  const auto colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  if (!name.empty() && !isToken(name)) return false;
  if (colon == std::string_view::npos) return !ended;
  if (name.empty()) return false;
  return isFieldValue(line.substr(colon + 1));
}

}  // namespace

RequestHead parseRequestHead(std::string_view received, std::size_t limit) {
  RequestHead head;
  // A blank line past the limit is not seen, but a head of exactly `limit` bytes still completes.
  const std::string_view window = received.substr(0, limit);
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    const auto lf = window.find('\n', at);
    const bool ended = lf != std::string_view::npos;
    std::string_view line = window.substr(at, ended ? lf - at : std::string_view::npos);
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    // A CR anywhere but at a line's end is no part of HTTP.
    const auto cr = line.find('\r');
    // In an open line a CR may be the last byte received, as its LF may still come; it is then set
    // aside before the line is checked.
    if (cr != std::string_view::npos && (ended || cr + 1 != line.size())) return {.state = State::kBad};
    if (!ended && cr != std::string_view::npos) line.remove_suffix(1);
    if (first) {
      if (!requestLineSoFar(line, ended, head)) return {.state = State::kBad};
    } else {
      if (ended && line.empty()) {
        head.state = State::kComplete;
        head.length = lf + 1;
        return head;
      }
      if (!headerLineSoFar(line, ended)) return {.state = State::kBad};
    }
    if (!ended) break;
    at = lf + 1;
  }
  // A fresh head is returned, so the method and path of an unfinished request do not reach the
  // caller.
  return {.state = window.size() >= limit ? State::kTooLarge : State::kIncomplete};
}

std::string httpResponse(int status, std::string_view contentType, std::string_view body, bool withBody) {
  std::string_view reason = "Error";
  switch (status) {
    case 200:
      reason = "OK";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
  }
  // Content-Length counts the body even when it is left out, because a HEAD answer may state the
  // length that GET would send.
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                  status, reason, contentType, body.size(), status == 405 ? "Allow: GET, HEAD\r\n" : "");
  if (withBody) out.append(body);
  return out;
}

}  // namespace vrqnd
