#include "camera/camera_tls.hpp"

#include <fmt/format.h>

#include <utility>

namespace vrqnd {

std::variant<std::shared_ptr<const CameraTls>, std::string> makeCameraTls(const CameraSettings& settings,
                                                                          const CameraTlsKeys& keys) {
  // The camera offers no client certificate: only the CA file may be named.
  net::TlsClientContext made = net::makeTlsClientContext({.ca = settings.pin ? std::string() : settings.tlsCa,
                                                          .caKey = keys.ca,
                                                          .pinned = settings.pin.has_value()});
  if (!made.context) return std::move(made.error);
  auto tls = std::make_shared<CameraTls>();
  tls->context = std::move(made.context);
  tls->pin = settings.pin;
  tls->setting = net::HandshakeSetting{.peer = "camera",
                                       .expectedName = settings.host,
                                       .nameKeys = fmt::format("{} to pin its certificate instead", keys.pin),
                                       .trustedBy = std::move(made.trustedBy),
                                       .clientCertificate = false,
                                       .certKeys = {},
                                       .limit = kResponseTimeLimit,
                                       .pinKey = keys.pin};
  return std::shared_ptr<const CameraTls>(std::move(tls));
}

}  // namespace vrqnd
