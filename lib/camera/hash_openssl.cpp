/*
 * Hashes a byte string in one call, with MD5 for kMd5 and SHA-256 for every other value, and
 * returns the digest as lower-case hex.
 */
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "camera/hash.hpp"

namespace vrqnd {

std::string hexDigest(HashAlgorithm algorithm, std::string_view bytes) {
  const EVP_MD* md = algorithm == HashAlgorithm::kMd5 ? EVP_md5() : EVP_sha256();
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr) != 1) {
    throw std::runtime_error("digest algorithm not available");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two digits per byte: the 16 bytes of an MD5 give 32 characters.
  std::string hex(2 * length, '\0');
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[out[i] >> 4];
    hex[2 * i + 1] = kDigits[out[i] & 0x0f];
  }
  return hex;
}

}  // namespace vrqnd
