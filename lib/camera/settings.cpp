/*
 * Builds a camera's settings, either from a host and port or from an already parsed URL. Both
 * forms derive the two request URIs from the same values, and leave the pin and CA file at their
 * defaults.
 */
#include "camera/settings.hpp"

#include <fmt/format.h>

#include <utility>

namespace vrqnd {

CameraSettings cameraSettings(std::string host, std::int64_t port, std::int64_t alive, std::string username,
                              std::string password) {
  CameraSettings s{.host = std::move(host),
                   .port = port,
                   .alive = alive,
                   .username = std::move(username),
                   .password = std::move(password)};
  // Reads the host from s, since the parameter has been moved from.
  s.biosUri = fmt::format("rtsp://{}:{}", uriHost(s.host), s.port);
  s.fullUri = s.biosUri + std::string(kDefaultStreamPath);
  return s;
}

CameraSettings cameraSettings(const CameraUrl& url, std::int64_t alive, std::string username,
                              std::string password) {
  // User and password fall back separately, and an empty user written in the URL still counts as
  // given.
  CameraSettings s{.host = url.host,
                   .port = url.port,
                   .alive = alive,
                   .username = url.user ? *url.user : std::move(username),
                   .password = url.password ? *url.password : std::move(password)};
  s.biosUri = fmt::format("{}://{}:{}", url.secure ? "rtsps" : "rtsp", uriHost(s.host), s.port);
  s.tls = url.secure;
  s.fullUri = url.requestUri;
  return s;
}

}  // namespace vrqnd
