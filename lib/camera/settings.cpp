/*
 * Builds session settings from a parsed camera URL, setting neither a certificate pin nor a CA
 * file.
 */
#include "camera/settings.hpp"

#include <fmt/format.h>

#include "camera/rtsp.hpp"

namespace vrqnd {

CameraSettings cameraSettings(const CameraUrl& url, std::int64_t alive, std::string username,
                              std::string password) {
  // A user or password present but empty in the URL still replaces the argument given here.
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
