#ifdef _WIN32
// winsock2.h before windows.h (Asio needs it so); wincrypt.h before OpenSSL's headers, which
// undefine the few names the two share.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstring>
#include <vector>
#endif

#include <openssl/err.h>
#include <openssl/x509.h>

#include "net/trust_store.hpp"

namespace vrqnd::net {

namespace {

std::size_t certificateCount(X509_STORE* store) {
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  std::size_t count = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
  }
  return count;
}

#ifdef _WIN32
// What Windows allows the certificate to vouch for: its extension and the properties an
// administrator set on it, together. No list at all means every purpose.
bool trustedForServers(PCCERT_CONTEXT certificate) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size)) return false;
  std::vector<BYTE> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  SetLastError(0);
  if (!CertGetEnhancedKeyUsage(certificate, 0, usage, &size)) return false;
  // An empty list means every purpose when nothing restricts it, and none when the
  // restrictions leave nothing in common.
  if (usage->cUsageIdentifier == 0) return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  }
  return false;
}

bool isDisallowed(HCERTSTORE disallowed, PCCERT_CONTEXT certificate) {
  if (disallowed == nullptr) return false;
  PCCERT_CONTEXT found = CertFindCertificateInStore(disallowed, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                    CERT_FIND_EXISTING, certificate, nullptr);
  if (found == nullptr) return false;
  CertFreeCertificateContext(found);
  return true;
}

// Not CERT_STORE_OPEN_EXISTING_FLAG: a user whose own ROOT store was never written (Wine's,
// at first) would then get nothing, not the machine's roots.
HCERTSTORE openSystemStore(const wchar_t* name) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                       CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, name);
}
#endif

}  // namespace

#ifdef _WIN32
std::size_t addServerRoots(X509_STORE* store, void* roots, void* disallowed) {
  std::size_t added = 0;
  PCCERT_CONTEXT certificate = nullptr;
  // Each call frees the context it is given.
  while ((certificate = CertEnumCertificatesInStore(roots, certificate)) != nullptr) {
    if (!trustedForServers(certificate) || isDisallowed(disallowed, certificate)) continue;
    const unsigned char* der = certificate->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
    if (x509 == nullptr) continue;
    if (X509_STORE_add_cert(store, x509) == 1) ++added;
    X509_free(x509);
  }
  // What could not be read is left out; its errors must not be taken for a later operation's.
  ERR_clear_error();
  return added;
}
#endif

std::size_t useSystemTrustStore(asio::ssl::context& context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
#ifdef _WIN32
  // The current user's ROOT store holds the machine's roots too (a service's user included).
  HCERTSTORE roots = openSystemStore(L"ROOT");
  if (roots != nullptr) {
    HCERTSTORE disallowed = openSystemStore(L"Disallowed");
    addServerRoots(store, roots, disallowed);
    if (disallowed != nullptr) CertCloseStore(disallowed, 0);
    CertCloseStore(roots, 0);
  }
#else
  asio::error_code ignored;
  context.set_default_verify_paths(ignored);
  ERR_clear_error();
#endif
  return certificateCount(store);
}

}  // namespace vrqnd::net
