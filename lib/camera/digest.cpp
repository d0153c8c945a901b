#include "camera/digest.hpp"

#include "camera/auth.hpp"

namespace vrqnd {

std::string calcAuth(const CameraSettings& settings, std::string_view realm, std::string_view nonce,
                     std::string_view method) {
  // MD5 without qop is the general digest's simplest case.
  return digestResponse(DigestInput{.algorithm = DigestAlgorithm::kMd5,
                                    .username = settings.username,
                                    .password = settings.password,
                                    .realm = realm,
                                    .nonce = nonce,
                                    .method = method,
                                    .uri = settings.biosUri,
                                    .qop = {},
                                    .nc = {},
                                    .cnonce = {}});
}

}  // namespace vrqnd
