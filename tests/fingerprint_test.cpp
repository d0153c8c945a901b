// A pinned certificate's fingerprint: read in the forms people paste, refused in words otherwise,
// and the same digest as openssl's for a certificate.
#include "net/fingerprint.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>
#include <variant>

#include "net/tls.hpp"
#include "support/test_certs.hpp"

namespace vrqnd::net {
namespace {

// 00 01 02 ... 1F: every position distinct, so a swapped or shifted pair shows.
Fingerprint counting() {
  // The array index serves as the value, which fits a byte because a SHA-256 digest has 32 of
  // them.
  Fingerprint f{};
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i);
  return f;
}

constexpr char kColons[] =
    "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F";
constexpr char kPlain[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Appends, where "literal" + text would insert at the front (which GCC 12 warns about wrongly).
std::string join(std::string front, const std::string& back) { return front += back; }

struct ParseCase {
  const char* name;
  std::string text;
  std::string error;  // empty: it reads as counting()
};

TEST(ParseFingerprint, TakesThePastedFormsAndSaysWhatIsWrongWithOthers) {
  const std::string colons = kColons;
  const std::string plain = kPlain;
  // Each wrong text is built to break one rule while the others hold. "g" replaces the first
  // digit, so the length stays 64; "0:00" plus the text from index 3 still has 64 digits and only
  // its colon is misplaced; "0001:02" plus the colon form from index 8 lacks just the first colon.
  // The control character comes after 63 good digits and is reported as '?', so the raw byte never
  // gets into the message.
  const ParseCase cases[] = {
      {"colon form, upper case", colons, ""},
      {"plain hex, lower case", plain, ""},
      {"mixed case", "000102030405060708090A0b0C0d0E0f101112131415161718191a1B1c1D1e1F", ""},
      {"as OpenSSL 3 prints it", join("sha256 Fingerprint=", colons), ""},
      {"as OpenSSL 1.1 prints it, spaces around", join("  SHA256 Fingerprint=", colons) + " ", ""},
      {"empty after the label", "SHA256 Fingerprint=", "it is empty"},
      {"another digest's label", join("SHA1 Fingerprint=", colons),
       "only a SHA-256 fingerprint may stand before '=' (\"SHA256 Fingerprint=\")"},
      {"one digit short", plain.substr(1), "it has 63 hex digits where a SHA-256 fingerprint has 64"},
      {"a pair too many", plain + "20", "it has 66 hex digits where a SHA-256 fingerprint has 64"},
      {"a SHA-1 fingerprint", plain.substr(0, 40), "it has 40 hex digits where a SHA-256 fingerprint has 64"},
      {"a letter past F", join("g", plain.substr(1)), "'g' is no hex digit"},
      {"spaces between pairs", join("00 01", plain.substr(4)),
       "it holds a space: write the pairs with colons or nothing between them"},
      {"colon inside a pair", join("0:00", plain.substr(3)),
       "its colons must separate pairs of hex digits (AB:CD:...)"},
      {"colon at the start", join(":", colons), "its colons must separate pairs of hex digits (AB:CD:...)"},
      {"colon at the end", colons + ":", "its colons must separate pairs of hex digits (AB:CD:...)"},
      {"two colons", join("00::01", colons.substr(5)),
       "its colons must separate pairs of hex digits (AB:CD:...)"},
      {"colons missing in places", join("0001:02", colons.substr(8)),
       "its colons must separate pairs of hex digits (AB:CD:...)"},
      {"a control character", plain.substr(0, 63) + "\x01", "'?' is no hex digit"},
  };
  for (const ParseCase& c : cases) {
    const auto parsed = parseFingerprint(c.text);
    if (c.error.empty()) {
      // The std::get in the failure text runs only when the assertion fails, which is when the
      // variant holds the message; at any other time it would throw.
      ASSERT_TRUE(std::holds_alternative<Fingerprint>(parsed))
          << c.name << ": " << std::get<std::string>(parsed);
      EXPECT_EQ(std::get<Fingerprint>(parsed), counting()) << c.name;
    } else {
      // ASSERT rather than EXPECT: the std::get on the next line throws if the text was accepted
      // after all.
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.name;
      EXPECT_EQ(std::get<std::string>(parsed), c.error) << c.name;
    }
  }
}

TEST(FormatFingerprint, IsTheColonFormThatReadsBackTheSame) {
  // Output is upper case with colons whatever form was read, so a lower-case plain fingerprint
  // does not come back letter for letter, only as the same digest.
  EXPECT_EQ(formatFingerprint(counting()), kColons);
  const auto back = parseFingerprint(formatFingerprint(counting()));
  ASSERT_TRUE(std::holds_alternative<Fingerprint>(back));
  EXPECT_EQ(std::get<Fingerprint>(back), counting());
}

TEST(FingerprintOf, IsTheCertificatesSha256AsOpensslPrintsIt) {
  const auto cert = testing::selfSigned({.commonName = "IPC", .names = {}});
  // The BIO reads straight from certPem without copying it, so `cert` has to outlive it. The
  // parsed X509 stands on its own, which lets the BIO go before the result is checked.
  BIO* bio = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
  X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x509, nullptr);
  // The expected text comes from the test certificate's own helper, so digest and formatting are
  // checked together against a value that fingerprintOf() did not make.
  EXPECT_EQ(formatFingerprint(fingerprintOf(x509)), cert.sha256Fingerprint());
  X509_free(x509);
  // A null certificate is accepted and gives a value-initialised fingerprint.
  EXPECT_EQ(fingerprintOf(nullptr), Fingerprint{});
}

}  // namespace
}  // namespace vrqnd::net
