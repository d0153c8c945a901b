#pragma once

// Where to send SETUP and PLAY, from the SDP a camera returns to DESCRIBE. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace vrqnd {

struct DescribeControls {
  std::string base;       // Content-Base, else Content-Location, else the DESCRIBE request URL
  std::string aggregate;  // the session-level a=control resolved against base; base when none or "*"
  std::string video;      // the first video media's a=control resolved: the SETUP URL
  bool operator==(const DescribeControls&) const = default;
};

// From a DESCRIBE answer (header block and SDP body) to `requestUrl`. Nothing when there is no
// SDP body, no video media, or the first video media has no a=control: the caller then keeps
// its own default.
std::optional<DescribeControls> describeControls(std::string_view answer, std::string_view requestUrl);

// A control URL as RTSP servers mean it: an absolute rtsp:// (rtsps://, rtspu://) URL as it is;
// "*" (or nothing) the base itself; a path starting with "/" on the base's host; anything else
// appended to the base after a "/" (no path segment of the base is dropped, unlike with web URLs:
// "rtsp://h/a?b=1" + "trackID=0" is "rtsp://h/a?b=1/trackID=0").
std::string resolveControl(std::string_view base, std::string_view control);

}  // namespace vrqnd
