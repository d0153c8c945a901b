#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vrqnd {

// The longest request head the health and metrics endpoint reads; a longer one is refused.
inline constexpr std::size_t kMaxRequestHead = 8 * 1024;

// A request's head as far as the bytes received so far tell.
struct RequestHead {
  enum class State {
    kIncomplete,  // well-formed so far, no blank line yet
    kComplete,
    kBad,       // not an HTTP/1.x request: answered with 400
    kTooLarge,  // no blank line within the limit: answered with 431
  };
  State state = State::kIncomplete;
  std::string_view method{};  // views into the bytes parsed, set when complete
  std::string_view path{};    // the target without its query
  std::size_t length = 0;     // of the head, its blank line included
};

// Pure: reads the request line and header lines (ended by CRLF or a bare LF) up to the blank
// line. A fault is reported as soon as the bytes show it, without waiting for the rest; only
// origin-form targets ("/path?query") are taken. A body is never read.
RequestHead parseRequestHead(std::string_view received, std::size_t limit = kMaxRequestHead);

// A whole response that closes the connection; `withBody` false answers a HEAD request.
std::string httpResponse(int status, std::string_view contentType, std::string_view body,
                         bool withBody = true);

}  // namespace vrqnd
