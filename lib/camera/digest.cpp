/*
 * Gives the general digest code a short form for MD5 without qop, and a form that takes the
 * credentials and URI from the camera settings.
 */
#include "camera/digest.hpp"

#include "camera/auth.hpp"
#include "camera/hash.hpp"

namespace vrqnd {

std::string md5Hex(std::string_view raw) { return hexDigest(HashAlgorithm::kMd5, raw); }

// With qop empty the general function hashes HA1:nonce:HA2, so nc and cnonce are not read.
std::string digestResponse(std::string_view username, std::string_view realm,
                           std::string_view password, std::string_view method,
                           std::string_view uri, std::string_view nonce) {
  // MD5 without qop is the general digest's simplest case.
  return digestResponse(DigestInput{.algorithm = DigestAlgorithm::kMd5,
                                    .username = username,
                                    .password = password,
                                    .realm = realm,
                                    .nonce = nonce,
                                    .method = method,
                                    .uri = uri,
                                    .qop = {},
                                    .nc = {},
                                    .cnonce = {}});
}

std::string calcAuth(const CameraSettings& settings, std::string_view realm, std::string_view nonce,
                     std::string_view method) {
  // The arguments are all strings and the nonce comes last, after the URI, so a swapped pair would
  // still compile.
  return digestResponse(settings.username, realm, settings.password, method, settings.biosUri, nonce);
}

}  // namespace vrqnd
