#pragma once

#include <asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "camera/settings.hpp"
#include "net/fingerprint.hpp"
#include "net/tls.hpp"

namespace vrqnd {

// The camera link's TLS, made once at start and shared by every session of the camera.
struct CameraTls {
  std::shared_ptr<asio::ssl::context> context;
  net::HandshakeSetting setting;        // for the line when a handshake fails
  std::optional<net::Fingerprint> pin;  // set: the certificate must have it; nothing else is checked
};

// The names of the settings that give the camera's CA file and its pin, for the lines (they
// outlive the TLS).
struct CameraTlsKeys {
  std::string_view ca;
  std::string_view pin;
};

// The TLS of a camera whose settings ask for it, its CA file read now; else the fatal line,
// which names the CA file's key.
std::variant<std::shared_ptr<const CameraTls>, std::string> makeCameraTls(const CameraSettings& settings,
                                                                          const CameraTlsKeys& keys);

}  // namespace vrqnd
