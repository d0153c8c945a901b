#pragma once

#include <string>
#include <string_view>

namespace vrqnd {

enum class HashAlgorithm { kMd5, kSha256 };

// The digest of the bytes as lower-case hex, two characters per byte, high nibble first.
std::string hexDigest(HashAlgorithm algorithm, std::string_view bytes);

}  // namespace vrqnd
