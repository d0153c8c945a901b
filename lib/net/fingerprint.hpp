#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vrqnd::net {

// The SHA-256 of a certificate's DER form: what pins a peer that has no certificate a CA vouches for.
using Fingerprint = std::array<std::uint8_t, 32>;

// A fingerprint as a person writes it down: 64 hex digits, bare or in colon-separated pairs
// ("AB:CD:..."), any case, and "SHA256 Fingerprint=" in front as `openssl x509 -fingerprint`
// prints it; spaces at either end are ignored. Else why not, in words that never quote it whole.
std::variant<Fingerprint, std::string> parseFingerprint(std::string_view text);

// Upper-case hex pairs joined by colons, the form `openssl x509 -noout -fingerprint -sha256` prints.
std::string formatFingerprint(std::span<const std::uint8_t> bytes);

}  // namespace vrqnd::net
