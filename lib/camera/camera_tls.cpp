/*
 * Builds the TLS state that camera sessions share from the settings: the context, the pin and the
 * details for reporting a failed handshake, or an error line in their place.
 */
#include "camera/camera_tls.hpp"

#include <utility>

#include "camera/session.hpp"

namespace vrqnd {

// A pin takes the place of the CA file: when one is set, a CA file in the settings is not passed
// on.
std::variant<std::shared_ptr<const CameraTls>, std::string> makeCameraTls(const CameraSettings& settings) {
  // The camera offers no client certificate: only the CA file may be named.
  net::TlsClientContext made = net::makeTlsClientContext({.ca = settings.pin ? std::string() : settings.tlsCa,
                                                          .caKey = "camera_tls_ca",
                                                          .pinned = settings.pin.has_value()});
  if (!made.context) return std::move(made.error);
  auto tls = std::make_shared<CameraTls>();
  tls->context = std::move(made.context);
  tls->pin = settings.pin;
  tls->setting = net::HandshakeSetting{.peer = "camera",
                                       .expectedName = settings.host,
                                       .nameKeys = "camera_tls_fingerprint to pin its certificate instead",
                                       .trustedBy = std::move(made.trustedBy),
                                       .clientCertificate = false,
                                       .certKeys = {},
                                       .limit = CameraSession::kResponseTimeLimit,
                                       .pinKey = "camera_tls_fingerprint"};
  // From here on the object is handed out as const, as several sessions may hold it at once.
  return std::shared_ptr<const CameraTls>(std::move(tls));
}

}  // namespace vrqnd
