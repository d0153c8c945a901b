#pragma once

#include <string>
#include <string_view>

#include "camera/settings.hpp"

namespace vrqnd {

// MD5 (RFC 1321) of the bytes, as 32 lower-case hex characters.
std::string md5Hex(std::string_view raw);

// Digest response without qop (RFC 2069 form):
// MD5(MD5(user:realm:password):nonce:MD5(method:uri)).
std::string digestResponse(std::string_view username, std::string_view realm,
                           std::string_view password, std::string_view method,
                           std::string_view uri, std::string_view nonce);

// The camera's own digest response: for `method`, always over the base URI, whatever request
// carries it.
std::string calcAuth(const CameraSettings& settings, std::string_view realm, std::string_view nonce,
                     std::string_view method);

}  // namespace vrqnd
