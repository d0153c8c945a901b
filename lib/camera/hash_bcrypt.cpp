// windows.h first: bcrypt.h relies on its types. Without NOMINMAX its min/max macros would
// break std::numeric_limits<>::max().
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "camera/hash.hpp"

namespace vrqnd {

namespace {

void check(NTSTATUS status) {
  if (!BCRYPT_SUCCESS(status)) throw std::runtime_error("digest algorithm not available");
}

// Only for properties that are a DWORD, as the two lengths asked for in this code are.
ULONG property(BCRYPT_HANDLE handle, LPCWSTR name) {
  DWORD value = 0;
  ULONG written = 0;
  check(BCryptGetProperty(handle, name, reinterpret_cast<PUCHAR>(&value), sizeof value, &written, 0));
  return value;
}

// Handles are closed on every path, exceptions included.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  // When this throws, the destructor does not run, so it only ever sees a handle that was opened.
  explicit Provider(LPCWSTR algorithm) { check(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0)); }
  ~Provider() { BCryptCloseAlgorithmProvider(handle, 0); }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
};

struct Hash {
  BCRYPT_HASH_HANDLE handle = nullptr;
  // The hash object lives in memory owned here, as older Windows versions require.
  std::vector<UCHAR> object;
  explicit Hash(const Provider& provider) : object(property(provider.handle, BCRYPT_OBJECT_LENGTH)) {
    check(BCryptCreateHash(provider.handle, &handle, object.data(), static_cast<ULONG>(object.size()), nullptr,
                           0, 0));
  }
  // This runs before object is freed, so the hash does not outlive its memory.
  ~Hash() { BCryptDestroyHash(handle); }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
};

}  // namespace

std::string hexDigest(HashAlgorithm algorithm, std::string_view bytes) {
  const Provider provider(algorithm == HashAlgorithm::kMd5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA256_ALGORITHM);
  // Declared after the provider so that it is destroyed first, while the provider is still open.
  Hash hash(provider);
  // BCryptHashData takes a 32-bit length.
  auto* next = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
  std::size_t left = bytes.size();
  // The body runs once even for empty input, whose hash auth-int needs. An input of 5 GiB goes in
  // as 4294967295 bytes and then 1073741825.
  do {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(left, std::numeric_limits<ULONG>::max()));
    check(BCryptHashData(hash.handle, next, n, 0));
    next += n;
    left -= n;
  } while (left > 0);
  // The provider gives the size, 16 bytes for MD5 and 32 for SHA-256, so the hex has 32 or 64
  // characters.
  std::vector<UCHAR> out(property(provider.handle, BCRYPT_HASH_LENGTH));
  check(BCryptFinishHash(hash.handle, out.data(), static_cast<ULONG>(out.size()), 0));

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * out.size(), '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The byte 0xa7 becomes "a7".
    hex[2 * i] = kDigits[out[i] >> 4];
    hex[2 * i + 1] = kDigits[out[i] & 0x0f];
  }
  return hex;
}

}  // namespace vrqnd
