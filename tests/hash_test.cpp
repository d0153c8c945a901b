/*
 * Checks hexDigest() for MD5 and SHA-256 against known digests. A row holds the algorithm, the
 * input and the expected hex text, and one parameterized test compares them, so another vector
 * needs just another row.
 */
#include "camera/hash.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vrqnd {
namespace {

// Eight times the ten digits makes 80 bytes, which takes MD5 past its 64-byte block.
std::string repeat(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

struct DigestCase {
  HashAlgorithm algorithm;
  std::string input;
  const char* hex;
  // Shows at most 16 characters of the input, so the 80-byte row stays short in the output.
  friend void PrintTo(const DigestCase& c, std::ostream* os) {
    *os << (c.algorithm == HashAlgorithm::kMd5 ? "MD5" : "SHA-256") << " of \"" << c.input.substr(0, 16)
        << '"';
  }
};

class HexDigest : public ::testing::TestWithParam<DigestCase> {};

// The comparison is exact, so the digest must come back in lower case: 32 characters for MD5, 64
// for SHA-256.
TEST_P(HexDigest, MatchesThePublishedVectors) {
  EXPECT_EQ(hexDigest(GetParam().algorithm, GetParam().input), GetParam().hex);
}

// The test suite of RFC 1321, appendix A.5.
INSTANTIATE_TEST_SUITE_P(
    Rfc1321, HexDigest,
    ::testing::Values(
        DigestCase{HashAlgorithm::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        DigestCase{HashAlgorithm::kMd5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        DigestCase{HashAlgorithm::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        DigestCase{HashAlgorithm::kMd5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        DigestCase{HashAlgorithm::kMd5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        DigestCase{HashAlgorithm::kMd5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                   "d174ab98d277d9f5a5611c2c9f419d9f"},
        DigestCase{HashAlgorithm::kMd5, repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"}));

// FIPS 180-2's "abc", and the empty input.
INSTANTIATE_TEST_SUITE_P(
    Sha256, HexDigest,
    ::testing::Values(DigestCase{HashAlgorithm::kSha256, "",
                                 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                      DigestCase{HashAlgorithm::kSha256, "abc",
                                 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));

}  // namespace
}  // namespace vrqnd
