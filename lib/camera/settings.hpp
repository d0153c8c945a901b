#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "camera/url.hpp"
#include "net/fingerprint.hpp"

namespace vrqnd {

// The stream a camera named only by host and port is asked for.
inline constexpr std::string_view kDefaultStreamPath = "/cam/realmonitor?channel=1&subtype=0";

// A camera that answers none of the handshake within this time is given up on: the connect, the
// TLS handshake and each request with its answer.
inline constexpr std::chrono::seconds kResponseTimeLimit{10};

// What a camera session needs to know of its camera, fixed from start-up on: where it is, how
// often to keep its session alive, the login, and the two URIs requests name.
struct CameraSettings {
  std::string host;  // as connected to: a name, an IPv4 address or an IPv6 one without brackets
  std::int64_t port = 0;
  std::int64_t alive = 0;  // seconds between keep-alives; 0 or less: none
  std::string username;
  std::string password;
  std::string biosUri{};  // the base URI, "rtsp://host:port"
  std::string fullUri{};  // the stream URI
  // rtsps: TLS to the camera, version 1.2 at least. With `pin` its certificate must have that
  // fingerprint and nothing else is checked; without, the CAs in the file `tlsCa` (empty: the
  // system's trust store) must vouch for its chain, and the certificate must be for `host`.
  bool tls = false;
  std::optional<net::Fingerprint> pin{};
  std::string tlsCa{};

  bool operator==(const CameraSettings&) const = default;
};

// The settings of a camera named by host and port: the base URI "rtsp://host:port" (an IPv6
// host in brackets) and the default stream under it.
CameraSettings cameraSettings(std::string host, std::int64_t port, std::int64_t alive, std::string username,
                              std::string password);

// The settings of a camera named by its URL: host, port and the stream URI from it, the base URI
// "rtsp://host:port" ("rtsps://" and TLS for an rtsps URL); the URL's user and password, each
// where it has one, else the ones given.
CameraSettings cameraSettings(const CameraUrl& url, std::int64_t alive, std::string username,
                              std::string password);

}  // namespace vrqnd
