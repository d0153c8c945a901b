#include "support/test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>

namespace vrqnd::testing {

namespace {

// Turns an OpenSSL free function into a deleter type without state, so the owning pointers below
// stay as small as raw ones and cannot be paired with the wrong function at run time.
template <auto free>
struct Free {
  template <typename T>
  void operator()(T* p) const {
    free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making a test certificate: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key");
  return key;
}

// Runs a PEM writer against a memory BIO. The writer must return 1 for success, as OpenSSL's
// PEM_write_bio functions do.
template <typename Write>
std::string pem(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get()) == 1, "PEM output");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text has to be copied out before bio is
  // released.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

TestCert toPem(X509* cert, EVP_PKEY* key) {
  return {pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); }), pem([&](BIO* bio) {
            // No cipher and no password callback: the key is written unencrypted.
            return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

Cert readCert(const std::string& text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "reading a certificate");
  return cert;
}

Key readKey(const std::string& text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "reading a key");
  return key;
}

void addExtension(X509* cert, X509V3_CTX& context, int nid, const std::string& value) {
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  check(extension != nullptr && X509_add_ext(cert, extension.get(), -1) == 1, "extension");
}

std::string altNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>> ip(a2i_IPADDRESS(name.c_str()));
    if (!text.empty()) text += ',';
    text += (ip != nullptr ? "IP:" : "DNS:") + name;
  }
  return text;
}

struct Issuer {
  X509* cert;  // null: the certificate signs itself
  EVP_PKEY* key;
};

// Serial numbers differ between certificates, as a verifier may expect of one issuer's.
std::uint64_t newSerial() {
  std::random_device random;
  // Joins two 32-bit draws and clears the top bit, which keeps the number positive and within
  // eight bytes in DER.
  return ((std::uint64_t{random()} << 32) | random()) & 0x7fffffffffffffffULL;
}

// Fills in and signs one certificate. key is the subject's own pair; the issuer's cert and key are
// either both set or both null, and null means the certificate names and signs itself.
Cert makeCert(const CertRequest& request, bool ca, EVP_PKEY* key, const Issuer& issuer) {
  Cert cert(X509_new());
  check(cert != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), newSerial()) == 1, "serial");
  const long hour = 3600;
  // Both ends are offsets from now, and the start is an hour back to allow for clock differences.
  // With validFor at 720 hours the end is 719 hours ahead; with 0 it is an hour ago.
  check(
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -hour) != nullptr &&
          X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.validFor.count() * hour - hour) != nullptr,
      "validity");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1,
                                   0) == 1,
        "subject");
  // A self-signed certificate takes its issuer name from its own subject, so the subject must be
  // filled in before this.
  X509* signer = issuer.cert != nullptr ? issuer.cert : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");

  X509V3_CTX context;
  X509V3_set_ctx(&context, signer, cert.get(), nullptr, nullptr, 0);
  // "hash" digests the public key, which therefore has to be set already. The authority identifier
  // is copied from the signer's subject identifier, so for a self-signed certificate this order
  // matters.
  addExtension(cert.get(), context, NID_subject_key_identifier, "hash");
  addExtension(cert.get(), context, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    addExtension(cert.get(), context, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Leaves may sign handshakes but not other certificates, and each is limited to the one TLS
    // role the request names.
    addExtension(cert.get(), context, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), context, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), context, NID_ext_key_usage,
                 request.use == CertUse::kServer ? "serverAuth" : "clientAuth");
  }
  if (!request.names.empty()) {
    addExtension(cert.get(), context, NID_subject_alt_name, altNames(request.names));
  }
  // Signing comes last because the signature covers all fields and extensions; a change after it
  // would make the certificate fail verification.
  check(X509_sign(cert.get(), issuer.key != nullptr ? issuer.key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

}  // namespace

std::string TestCert::sha256Fingerprint() const {
  const Cert cert = readCert(certPem);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  check(X509_digest(cert.get(), EVP_sha256(), digest, &size) == 1, "fingerprint");
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) text += ':';
    // High half of the byte first: 175 is written as "AF".
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0f];
  }
  return text;
}

TestCA::TestCA(const std::string& commonName, std::chrono::hours validFor) {
  const Key key = newKey();
  CertRequest request;
  request.commonName = commonName;
  request.validFor = validFor;
  const Cert cert = makeCert(request, true, key.get(), {nullptr, nullptr});
  ca_ = toPem(cert.get(), key.get());
}

TestCert TestCA::issue(const CertRequest& request) const {
  const Cert caCert = readCert(ca_.certPem);
  const Key caKey = readKey(ca_.keyPem);
  // Every issued certificate gets a fresh key pair; the CA's key only signs and is not part of the
  // result.
  const Key key = newKey();
  const Cert cert = makeCert(request, false, key.get(), {caCert.get(), caKey.get()});
  return toPem(cert.get(), key.get());
}

TestCert selfSigned(const CertRequest& request) {
  const Key key = newKey();
  const Cert cert = makeCert(request, false, key.get(), {nullptr, nullptr});
  return toPem(cert.get(), key.get());
}

}  // namespace vrqnd::testing
