#include "camera/digest.hpp"

#include "camera/hash.hpp"

namespace vrqnd {

std::string md5Hex(std::string_view raw) { return hexDigest(HashAlgorithm::kMd5, raw); }

std::string digestResponse(std::string_view username, std::string_view realm,
                           std::string_view password, std::string_view method,
                           std::string_view uri, std::string_view nonce) {
  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto it = parts.begin(); it != parts.end(); ++it) {
      if (it != parts.begin()) s.push_back(':');
      s.append(*it);
    }
    return s;
  };
  const std::string h1 = md5Hex(join({username, realm, password}));
  const std::string h2 = md5Hex(join({method, uri}));
  return md5Hex(join({h1, nonce, h2}));
}

std::string calcAuth(const CameraSettings& settings, std::string_view realm, std::string_view nonce,
                     std::string_view method) {
  return digestResponse(settings.username, realm, settings.password, method, settings.biosUri, nonce);
}

}  // namespace vrqnd
