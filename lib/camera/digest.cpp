#include "camera/digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace vrqnd {

std::string md5Hex(std::string_view raw) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int length = 0;
  if (EVP_Digest(raw.data(), raw.size(), md.data(), &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 is not available");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * length, '\0');
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[md[i] >> 4];
    hex[2 * i + 1] = kDigits[md[i] & 0x0f];
  }
  return hex;
}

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

}  // namespace vrqnd
