#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vrqnd::testing {

// Certificates made by the tests themselves, in memory: nothing to ship, nothing that expires
// in the repository. Keys are EC P-256 (quick to make, also under Wine).

// A certificate and its private key, both PEM (the key unencrypted PKCS#8).
struct TestCert {
  std::string certPem;
  std::string keyPem;

  // The SHA-256 of the certificate's DER form as `openssl x509 -noout -fingerprint -sha256`
  // prints it: upper-case hex pairs joined by colons.
  std::string sha256Fingerprint() const;
};

enum class CertUse { kServer, kClient };

struct CertRequest {
  std::string commonName;
  // subjectAltName entries: an IP address (v4 or v6) becomes an IP entry, anything else a DNS
  // name.
  std::vector<std::string> names;
  CertUse use = CertUse::kServer;
  // Valid from an hour ago for this long; less than an hour gives a certificate that has
  // already expired.
  std::chrono::hours validFor{24 * 30};
};

// A self-signed certificate authority that issues certificates for the tests.
class TestCA {
 public:
  // Valid from an hour ago for `validFor`.
  explicit TestCA(const std::string& commonName, std::chrono::hours validFor = std::chrono::hours{24 * 365});

  const TestCert& cert() const { return ca_; }

  // A leaf certificate signed by this CA.
  TestCert issue(const CertRequest& request) const;

 private:
  TestCert ca_;
};

// A self-signed leaf certificate, as a camera ships it.
TestCert selfSigned(const CertRequest& request);

}  // namespace vrqnd::testing
