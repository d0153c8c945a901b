#pragma once

#include <string>
#include <string_view>

namespace vrqnd {

// MD5 (RFC 1321) of the bytes, as 32 lower-case hex characters.
std::string md5Hex(std::string_view raw);

// Digest response without qop (RFC 2069 form):
// MD5(MD5(user:realm:password):nonce:MD5(method:uri)).
std::string digestResponse(std::string_view username, std::string_view realm,
                           std::string_view password, std::string_view method,
                           std::string_view uri, std::string_view nonce);

}  // namespace vrqnd
