#pragma once

#include <string>
#include <string_view>

#include "camera/settings.hpp"

namespace vrqnd {

// The camera's own digest response, MD5 without qop (RFC 2069 form):
// MD5(MD5(user:realm:password):nonce:MD5(method:uri)), for `method` always over the base URI,
// whatever request carries it.
std::string calcAuth(const CameraSettings& settings, std::string_view realm, std::string_view nonce,
                     std::string_view method);

}  // namespace vrqnd
