#pragma once

#include <asio/ssl/context.hpp>
#include <cstddef>

namespace vrqnd::net {

// Makes `context` trust the certificate authorities the system trusts: OpenSSL's default
// paths on Linux (the distribution's bundle, or SSL_CERT_FILE and SSL_CERT_DIR when set), the
// ROOT certificate store on Windows. Never fails by itself: what cannot be read is left out,
// and a context that ends up trusting nothing refuses every peer at the handshake. Returns how
// many CA certificates the context holds afterwards, for the caller to report; on Linux a
// certificate directory is read only when a handshake looks something up, so it adds nothing
// to the count.
std::size_t useSystemTrustStore(asio::ssl::context& context);

#ifdef _WIN32
// The certificates of the store `roots` that Windows trusts to identify servers, added to
// `store`: none that is also in `disallowed` (may be null), none whose uses Windows restricts
// to other purposes. Returns how many were added. The stores are HCERTSTORE handles.
std::size_t addServerRoots(X509_STORE* store, void* roots, void* disallowed);
#endif

}  // namespace vrqnd::net
