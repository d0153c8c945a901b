/*
 * Turns a camera URL into its parts, or into one error text, and writes hosts and URLs back out
 * for requests and for display. Parsing goes from scheme to host and port, then path, then login,
 * and stops at the first failure. Text is checked for well-formed escapes before it is decoded,
 * and decoded text is checked again for control characters. The masking works on raw text without
 * the parser, so it also covers URLs that failed to parse.
 */
#include "camera/url.hpp"

#include <algorithm>

#include "text.hpp"

namespace vrqnd {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The character must have passed isHex(): whatever is neither a digit nor a-f is computed as if it
// were A-F.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every '%' starts two hexadecimal digits.
bool escapesWellFormed(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: "%4" has size 2, so at i = 0 the first test already
    // fails it and s[i + 2] is never read.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Only called on text whose escapes are well formed.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // "%4a" gives 4 * 16 + 10 = 74, the letter J. Decoding is a single pass, so "%2541" becomes
      // "%41" and is not decoded again.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would count
    // as control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

UrlError error(std::string text) { return UrlError{std::move(text)}; }

// Errors never quote the userinfo, nor the host or port, which a password holding an unescaped
// '/' or '@' can spill into: the line shows the masked URL instead.
std::optional<UrlError> parseHostPort(std::string_view hostPort, CameraUrl& url) {
  std::string_view portText;
  bool hasPort = false;
  // Brackets are handled first because an IPv6 address has colons of its own, and the other branch
  // takes the first colon as the start of the port.
  if (hostPort.starts_with('[')) {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return error("the IPv6 address's '[' is not closed by ']'");
    std::string_view inside = hostPort.substr(1, close - 1);
    std::string_view zone;
    if (const auto pct = inside.find('%'); pct != std::string_view::npos) {
      // A zone is written "%25" and then the interface's name.
      if (!inside.substr(pct).starts_with("%25") || inside.size() == pct + 3) {
        return error("the IPv6 address has a bad zone (write it as %25 and the interface's name)");
      }
      zone = inside.substr(pct + 3);
      inside = inside.substr(0, pct);
    }
    const bool addressChars =
        std::all_of(inside.begin(), inside.end(), [](char c) { return isHex(c) || c == ':' || c == '.'; });
    // The colon is required, so a plain name or an IPv4 address in brackets is refused even if its
    // characters all pass.
    if (inside.empty() || !addressChars || inside.find(':') == std::string_view::npos) {
      return error("the text in brackets is not an IPv6 address");
    }
    url.host = std::string(inside);
    if (!zone.empty()) {
      if (!escapesWellFormed(zone)) return error("a bad percent escape in the IPv6 zone");
      const std::string zoneName = percentDecode(zone);
      if (hasControl(zoneName)) return error("the IPv6 address has a bad zone");
      // The host is kept in the form used to connect, with a bare percent sign: "%25eth0" in the
      // URL ends up as "%eth0". uriHost() puts the "%25" back.
      url.host += "%" + zoneName;
    }
    const std::string_view after = hostPort.substr(close + 1);
    if (!after.empty() && after.front() != ':') return error("unexpected text after the IPv6 address's ']'");
    hasPort = !after.empty();
    if (hasPort) portText = after.substr(1);
  } else {
    const auto colon = hostPort.find(':');
    const std::string_view host = hostPort.substr(0, colon);
    if (host.empty()) return error("no host");
    const bool hostChars = std::all_of(host.begin(), host.end(), [](char c) {
      return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    });
    if (!hostChars) return error("the host holds a character no host name or address has");
    url.host = std::string(host);
    hasPort = colon != std::string_view::npos;
    if (hasPort) portText = hostPort.substr(colon + 1);
  }
  if (!hasPort) {
    // Depends on url.secure, so the caller has to settle the scheme before calling.
    url.port = url.secure ? kRtspsPort : kRtspPort;
    return std::nullopt;
  }
  if (portText.empty()) return error("the port is empty");
  if (!std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return error("the port is not a number");
  }
  std::int64_t port = 0;
  for (const char c : portText) {
    port = port * 10 + (c - '0');
    // Stops before a long run of digits can overflow: "99999999" leaves the loop at 99999, which
    // the range check below then refuses. Leading zeros are harmless, "0554" being 554.
    if (port > 65535) break;
  }
  if (port < 1 || port > 65535) return error("the port is outside 1-65535");
  url.port = port;
  return std::nullopt;
}

}  // namespace

std::variant<CameraUrl, UrlError> parseCameraUrl(std::string_view text) {
  // Only raw characters are seen here. An escaped control character such as "%0a" gets past this
  // loop, which is why the decoded user, password and zone are checked again.
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ') return error("it holds a space (write it as %20)");
    if (u < 0x20 || u == 0x7f) return error("it holds a control character");
    if (u >= 0x80) return error("it holds a byte outside ASCII (percent-encode it)");
  }
  const auto schemeEnd = text.find("://");
  const std::string_view scheme =
      schemeEnd == std::string_view::npos ? std::string_view() : text.substr(0, schemeEnd);
  const bool schemeChars = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return isAlnum(c) || c == '+' || c == '-' || c == '.';
  });
  // Text without "://" has an empty scheme and ends here, so schemeEnd is a real position in
  // everything below.
  if (!schemeChars) return error("no scheme: it must begin with rtsp://");
  CameraUrl url;
  if (equalsIgnoringCase(scheme, "rtsps")) {
    url.secure = true;
  } else if (!equalsIgnoringCase(scheme, "rtsp")) {
    return error("the scheme is " + std::string(scheme) + ":// where rtsp:// belongs");
  }

  const std::string_view rest = text.substr(schemeEnd + 3);
  // The authority ends at the first '/' or '?', even one inside a password: "bob:a/b@cam" leaves
  // "bob:a", which fails because "a" is not a port number.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  const std::string_view pathQuery = rest.substr(authority.size());
  // The last '@': a password that kept an '@' unescaped still ends at the host.
  const auto at = authority.rfind('@');
  const std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);

  if (auto failed = parseHostPort(hostPort, url)) return *failed;
  if (!escapesWellFormed(pathQuery)) return error("a bad percent escape in the path or query");

  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // The first colon separates the two, so "bob:a:b" is user "bob" with password "a:b". Without a
    // colon the password stays unset, which differs from the empty one that "bob:" gives.
    const auto colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    if (!escapesWellFormed(user)) return error("a bad percent escape in the user name");
    url.user = percentDecode(user);
    if (hasControl(*url.user)) return error("the user name holds a control character");
    if (colon != std::string_view::npos) {
      const std::string_view password = userinfo.substr(colon + 1);
      if (!escapesWellFormed(password)) return error("a bad percent escape in the password");
      url.password = percentDecode(password);
      if (hasControl(*url.password)) return error("the password holds a control character");
    }
  }

  // The scheme comes out in lower case, while host, port, path and query stay as written. A port
  // the URL left out is not added, though url.port then holds the default.
  std::string requestUri = url.secure ? "rtsps://" : "rtsp://";
  requestUri.append(hostPort);
  requestUri.append(pathQuery);
  url.requestUri = std::move(requestUri);
  return url;
}

std::string maskUrlPassword(std::string_view url) {
  constexpr std::string_view kMask = "***";
  std::string out(url);
  const auto schemeEnd = out.find("://");
  const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  // Past the last '@', whatever the '/' before it: a password may hold one unescaped.
  std::size_t pathFrom = start;
  // With "bob:a/b@cam:554" the first colon lies before the last '@', so "a/b" is masked. With
  // "bob@cam:554" it lies after, so there is no password and the port is left alone. If there is
  // no colon, npos compares greater than any position and takes the same branch.
  if (const auto at = out.rfind('@'); at != std::string::npos && at >= start) {
    const auto colon = out.find(':', start);
    if (colon < at) {
      out.replace(colon + 1, at - colon - 1, kMask);
      pathFrom = colon + 1 + kMask.size() + 1;
    } else {
      pathFrom = at + 1;
    }
  }
  constexpr std::string_view kKey = "password=";
  // The size is read anew each round because a replacement can lengthen or shorten the text.
  for (std::size_t i = pathFrom; i + kKey.size() <= out.size(); ++i) {
    if (!equalsIgnoringCase(std::string_view(out).substr(i, kKey.size()), kKey)) continue;
    const std::size_t from = i + kKey.size();
    // The value runs up to the next separator or, when there is none, to the end of the text:
    // "password=abc&x=1" becomes "password=***&x=1". An empty value is left as it is.
    const auto end = std::min(out.find_first_of("&?;/", from), out.size());
    if (end > from) out.replace(from, end - from, kMask);
    i = from;
  }
  return out;
}

std::string uriHost(std::string_view host) {
  // A colon is what marks an IPv6 literal, so the host must come without its port: "cam:554" would
  // be put in brackets. A host already in brackets is returned unchanged.
  if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
  std::string out = "[";
  for (const char c : host) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  out += ']';
  return out;
}

}  // namespace vrqnd
