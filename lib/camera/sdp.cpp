/*
 * Works out the SETUP and PLAY URLs from a DESCRIBE answer in two passes: the headers give the
 * base URL, the SDP body the session-level and first video control values. These are then resolved
 * in a chain, the aggregate against the base and the video URL against the aggregate. Until the
 * result is built, the collected values are views into the answer.
 */
#include "camera/sdp.hpp"

#include "camera/rtsp.hpp"
#include "text.hpp"

namespace vrqnd {

namespace {

bool isAbsolute(std::string_view url) {
  return startsWithIgnoringCase(url, "rtsp://") || startsWithIgnoringCase(url, "rtsps://") ||
         startsWithIgnoringCase(url, "rtspu://");
}

// Calls fn(line) for each line of an SDP body, without its line end.
template <typename Fn>
void forEachLine(std::string_view body, Fn&& fn) {
  while (!body.empty()) {
    const auto eol = body.find('\n');
    std::string_view line = body.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    // A last line without a line feed has been delivered by now, so the loop can end.
    if (eol == std::string_view::npos) break;
    body.remove_prefix(eol + 1);
  }
}

}  // namespace

std::string resolveControl(std::string_view base, std::string_view control) {
  control = trimWhitespace(control);
  if (control.empty() || control == "*") return std::string(base);
  if (isAbsolute(control)) return std::string(control);
  if (control.front() == '/') {
    const auto scheme = base.find("://");
    const auto authorityEnd =
        scheme == std::string_view::npos ? std::string_view::npos : base.find_first_of("/?#", scheme + 3);
    return std::string(base.substr(0, authorityEnd)) + std::string(control);
  }
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(control);
  return out;
}

std::optional<DescribeControls> describeControls(std::string_view answer, std::string_view requestUrl) {
  const ResponseExtent extent = measureResponse(answer);
  if (extent.headerLength == 0 || extent.bodyLength == 0) return std::nullopt;
  const std::string_view header = answer.substr(0, extent.headerLength);
  // The length is the declared one; if less of the body has arrived, substr cuts the view to what
  // is there.
  const std::string_view body = answer.substr(extent.headerLength, extent.bodyLength);

  std::optional<std::string_view> contentBase, contentLocation, contentType;
  forEachHeader(header, [&](std::string_view name, std::string_view value) {
    if (equalsIgnoringCase(name, "content-base") && !contentBase) contentBase = value;
    if (equalsIgnoringCase(name, "content-location") && !contentLocation) contentLocation = value;
    if (equalsIgnoringCase(name, "content-type") && !contentType) contentType = value;
  });
  // A missing Content-Type is taken as SDP, and the prefix test lets parameters follow the type.
  if (contentType && !startsWithIgnoringCase(*contentType, "application/sdp")) return std::nullopt;

  std::optional<std::string_view> sessionControl, videoControl;
  enum class Section { kSession, kVideo, kOther } section = Section::kSession;
  bool videoSeen = false;
  forEachLine(body, [&](std::string_view line) {
    if (line.starts_with("m=")) {
      // Only the first video media counts; every later media is skipped.
      const bool video = !videoSeen && line.substr(2).starts_with("video ");
      videoSeen = videoSeen || video;
      section = video ? Section::kVideo : Section::kOther;
    } else if (line.starts_with("a=control:")) {
      const std::string_view value = trimWhitespace(line.substr(10));
      if (value.empty()) return;
      // Lines before the first "m=" belong to the session. In either section the first control
      // that is not empty wins.
      if (section == Section::kSession && !sessionControl) sessionControl = value;
      if (section == Section::kVideo && !videoControl) videoControl = value;
    }
  });
  if (!videoControl) return std::nullopt;

  DescribeControls out;
  const std::optional<std::string_view> declared = contentBase ? contentBase : contentLocation;
  out.base = std::string(requestUrl);
  if (declared && !declared->empty()) {
    // Some cameras leave the scheme out ("h:554/path/"): that is a whole URL, not a path.
    const bool schemeless = declared->find("://") == std::string_view::npos && declared->front() != '/';
    out.base = schemeless ? "rtsp://" + std::string(*declared) : resolveControl(requestUrl, *declared);
  }
  out.aggregate = sessionControl ? resolveControl(out.base, *sessionControl) : out.base;
  out.video = resolveControl(out.aggregate, *videoControl);
  return out;
}

}  // namespace vrqnd
