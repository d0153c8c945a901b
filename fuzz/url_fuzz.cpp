// camera_url text through parseCameraUrl and maskUrlPassword. Never throws, and:
// - a URL taken apart names a host, a port in 1-65535 and a request URI that is the URL without
//   its userinfo (scheme in lower case), with no byte a request line cannot carry;
// - the request URI parses again to the same host, port and URI, without a login;
// - the masked URL no longer shows the password as written, unless the same text is also
//   in the rest of the URL;
// - a refusal says why.

#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "camera/url.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string masked = vrqnd::maskUrlPassword(text);
  const auto parsed = vrqnd::parseCameraUrl(text);
  if (const auto* bad = std::get_if<vrqnd::UrlError>(&parsed)) {
    check(!bad->text.empty());
    return 0;
  }
  const auto& url = std::get<vrqnd::CameraUrl>(parsed);
  check(!url.host.empty());
  check(url.port >= 1 && url.port <= 65535);
  for (const char c : url.requestUri) {
    const auto u = static_cast<unsigned char>(c);
    check(u > 0x20 && u < 0x7f);
  }

  const std::string_view scheme = url.secure ? "rtsps://" : "rtsp://";
  check(url.requestUri.starts_with(scheme));
  const std::string_view rest = text.substr(text.find("://") + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  const auto at = authority.rfind('@');
  const std::string_view withoutLogin = at == std::string_view::npos ? rest : rest.substr(at + 1);
  check(std::string_view(url.requestUri).substr(scheme.size()) == withoutLogin);
  check(url.user.has_value() == (at != std::string_view::npos));

  const auto again = vrqnd::parseCameraUrl(url.requestUri);
  check(std::holds_alternative<vrqnd::CameraUrl>(again));
  const auto& second = std::get<vrqnd::CameraUrl>(again);
  check(second.host == url.host && second.port == url.port && second.requestUri == url.requestUri &&
        second.secure == url.secure && !second.user && !second.password);

  if (url.password) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    const std::string_view written = userinfo.substr(colon + 1);
    // Text that shows in the masked URL anyway: all but the password, and "***" in its place.
    const std::string shown =
        std::string(text.substr(0, text.find("://") + 3 + colon + 1)) + "@" + std::string(withoutLogin);
    if (!written.empty() && written.find('*') == std::string_view::npos &&
        shown.find(written) == std::string::npos) {
      check(masked.find(written) == std::string::npos);
    }
  }
  return 0;
}
