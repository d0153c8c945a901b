#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vrqnd {

inline constexpr std::int64_t kRtspPort = 554;
inline constexpr std::int64_t kRtspsPort = 322;

// A camera's stream URL, rtsp[s]://[user[:password]@]host[:port][/path][?query], taken apart.
struct CameraUrl {
  bool secure = false;              // rtsps://
  std::string host;                 // as connected to: a name, IPv4, or IPv6 without brackets (zone decoded)
  std::int64_t port = 0;            // as written, else the scheme's default
  std::string requestUri;           // the URL without its userinfo; path and query exactly as written
  std::optional<std::string> user;  // percent-decoded; nothing without userinfo
  std::optional<std::string> password;  // percent-decoded; nothing without a ':' in the userinfo

  bool operator==(const CameraUrl&) const = default;
};

struct UrlError {
  std::string text;  // what is wrong, for a line after the key's name
  bool operator==(const UrlError&) const = default;
};

std::variant<CameraUrl, UrlError> parseCameraUrl(std::string_view url);

// The host as a URI carries it: an IPv6 literal in brackets (a zone's "%" as "%25"), anything
// else as it is.
std::string uriHost(std::string_view host);

// The URL as it may be shown: the userinfo's password, and a "password=" value inside the path
// (some cameras take their login there), replaced by "***". Works on any text, parsed or not.
std::string maskUrlPassword(std::string_view url);

}  // namespace vrqnd
