/*
 * Checks certificate trust by running real TLS handshakes over loopback and comparing how each
 * side ended. Contexts are built from in-memory test certificates, `handshake` runs a server and a
 * client on them, and the returned `Handshake` carries both error codes and OpenSSL's verification
 * result. The tests vary the server's certificate, the client's trusted authorities or the
 * expected name, and the system trust store tests let the `net` functions fill the client's
 * context instead. The last group differs by platform: environment variables steer OpenSSL's
 * default paths outside Windows, and certificate stores are opened or built in memory on Windows.
 */
#ifdef _WIN32
// The Windows certificate stores, before OpenSSL's headers (which undefine the names they share).
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#endif

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "net/trust_store.hpp"
#include "support/pki.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace vrqnd::testing {
namespace {

// Delivers the error code as a tuple element instead of throwing it, so a refused handshake is a
// result the coroutines can record.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What one handshake ended with, on each side.
struct Handshake {
  // Stays false when the time limit in `handshake` cuts either side off; the other fields mean
  // nothing until this has been checked.
  bool finished = false;    // both sides completed, with or without an error
  asio::error_code client;  // the client's handshake
  asio::error_code server;  // the server's handshake
  // Keeps -1, which is not X509_V_OK, when the client could not even connect, so a failed
  // connection cannot pass for a verified certificate.
  long verifyResult = -1;   // the client's check of the server's certificate (X509_V_*)
};

asio::ssl::context serverContext(const TestCert& cert) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.use_certificate_chain(asio::buffer(cert.certPem));
  context.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
  return context;
}

// An empty list is valid and gives a client that trusts nothing, because no default paths are
// loaded here.
asio::ssl::context clientTrusting(const std::vector<const TestCert*>& authorities) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  for (const TestCert* authority : authorities) {
    context.add_certificate_authority(asio::buffer(authority->certPem));
  }
  return context;
}

// A real TLS handshake over loopback, both ends in one io_context on this thread: the client
// checks the server's chain against its context and the server's name against `expectedName`
// (an IP address against the certificate's IP entries).
Handshake handshake(asio::ssl::context& server, asio::ssl::context& client, const std::string& expectedName) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the client reads back from `local_endpoint`.
  // The acceptor already listens once constructed, so the client may connect before the accept has
  // started.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ssl::stream<asio::ip::tcp::socket> serverStream(io, server);
  asio::ssl::stream<asio::ip::tcp::socket> clientStream(io, client);
  // Without this an OpenSSL client completes the handshake even when verification fails, and the
  // refusal cases would see no error.
  clientStream.set_verify_mode(asio::ssl::verify_peer);
  X509_VERIFY_PARAM* param = SSL_get0_param(clientStream.native_handle());
  if (X509_VERIFY_PARAM_set1_ip_asc(param, expectedName.c_str()) != 1) {
    X509_VERIFY_PARAM_set1_host(param, expectedName.c_str(), 0);
  }

  Handshake result;
  // Both coroutines run on this thread inside `run_for`, so the counter and `result` need no lock,
  // and the locals they capture by reference outlive their use.
  int done = 0;
  // An exception that escapes a coroutine reaches this completion handler; rethrowing it carries
  // it out of `run_for` and into the calling test rather than losing it.
  auto rethrow = [](const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [accepted] = co_await acceptor.async_accept(serverStream.lowest_layer(), kAsTuple);
        if (accepted) {
          result.server = accepted;
        } else {
          auto [ec] = co_await serverStream.async_handshake(asio::ssl::stream_base::server, kAsTuple);
          result.server = ec;
        }
        // Counted on the failure path too: `finished` says that a side ended, not that it
        // succeeded.
        ++done;
      },
      rethrow);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [connected] =
            co_await clientStream.lowest_layer().async_connect(acceptor.local_endpoint(), kAsTuple);
        if (connected) {
          result.client = connected;
        } else {
          auto [ec] = co_await clientStream.async_handshake(asio::ssl::stream_base::client, kAsTuple);
          result.client = ec;
          // Read after a failed handshake as well, since this holds the precise reason where the
          // error code only says that verification failed.
          result.verifyResult = SSL_get_verify_result(clientStream.native_handle());
        }
        ++done;
      },
      rethrow);
  // A bound for a handshake that never ends, so it fails here instead of at ctest's limit.
  io.run_for(std::chrono::seconds(60));
  // `run_for` returns as soon as no work is left, so the limit costs nothing normally. If one side
  // hangs, `done` is at most 1 and `finished` is false.
  result.finished = done == 2;
  return result;
}

// The category is compared first because error numbers mean something only within their category.
// An OpenSSL error packs the library and the reason into one value, so the reason is extracted
// before comparing.
bool refusedForItsCertificate(const asio::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

// Holds pointers only, so the certificates must outlive the table that refers to them.
struct ChainCase {
  const char* name;
  const TestCert* serverCert;
  std::vector<const TestCert*> trusted;
  std::string expectedName;
  long verifyResult;  // X509_V_OK: the handshake succeeds
};

TEST(TlsHandshake, TrustedChainsAndMatchingNamesPassAndEveryOtherIsRefusedWithItsReason) {
  const Pki& p = pki();
  const TestCert expired = p.ca.issue({.commonName = "expired", .names = {"127.0.0.1"}, .validFor = {}});
  const TestCert selfSignedServer = selfSigned({.commonName = "camera", .names = {"127.0.0.1"}});
  const TestCert clientOnly =
      p.ca.issue({.commonName = "client", .names = {"127.0.0.1"}, .use = CertUse::kClient});
  const ChainCase cases[] = {
      {"signed_by_the_trusted_ca_for_its_ip", &p.server, {&p.ca.cert()}, "127.0.0.1", X509_V_OK},
      {"signed_by_the_trusted_ca_for_its_name", &p.server, {&p.ca.cert()}, "localhost", X509_V_OK},
      {"one_of_two_trusted_cas", &p.server, {&p.otherCa.cert(), &p.ca.cert()}, "127.0.0.1", X509_V_OK},
      {"signed_by_an_untrusted_ca",
       &p.server,
       {&p.otherCa.cert()},
       "127.0.0.1",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"nothing_trusted", &p.server, {}, "127.0.0.1", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"another_name", &p.server, {&p.ca.cert()}, "camera.example", X509_V_ERR_HOSTNAME_MISMATCH},
      {"another_ip", &p.server, {&p.ca.cert()}, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"expired", &expired, {&p.ca.cert()}, "127.0.0.1", X509_V_ERR_CERT_HAS_EXPIRED},
      {"self_signed", &selfSignedServer, {&p.ca.cert()}, "127.0.0.1", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"issued_for_clients_only", &clientOnly, {&p.ca.cert()}, "127.0.0.1", X509_V_ERR_INVALID_PURPOSE},
  };
  // Fresh contexts for each case keep one case's authorities from leaking into the next.
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ssl::context server = serverContext(*c.serverCert);
    asio::ssl::context client = clientTrusting(c.trusted);
    const Handshake h = handshake(server, client, c.expectedName);
    ASSERT_TRUE(h.finished);
    // Checked together with the error codes, because OpenSSL also reports X509_V_OK when no
    // certificate was examined at all.
    EXPECT_EQ(h.verifyResult, c.verifyResult) << X509_verify_cert_error_string(h.verifyResult);
    if (c.verifyResult == X509_V_OK) {
      EXPECT_FALSE(h.client) << h.client.message();
      EXPECT_FALSE(h.server) << h.server.message();
    } else {
      EXPECT_TRUE(refusedForItsCertificate(h.client)) << h.client.message();
      // The server is still waiting for the client's final handshake message when the client gives
      // up, so its side must end with an error too.
      EXPECT_TRUE(h.server) << "the server's handshake succeeded although the client refused it";
    }
  }
}

TEST(TlsHandshake, TheCertificateFingerprintIsTheSha256OfItsDerFormInOpenSslNotation) {
  const TestCert& cert = pki().server;
  // Length -1 makes OpenSSL measure the text up to its terminating NUL. The BIO reads the string
  // in place without copying, so `cert` must stay alive while it is used.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(cert.certPem.data(), -1), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  ASSERT_NE(x509, nullptr);
  // Starting from null makes `i2d_X509` allocate the buffer itself, which is why it is released
  // with `OPENSSL_free`.
  unsigned char* der = nullptr;
  const int size = i2d_X509(x509.get(), &der);
  ASSERT_GT(size, 0);
  unsigned char digest[32];
  EVP_Digest(der, static_cast<std::size_t>(size), digest, nullptr, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string want;
  for (unsigned char byte : digest) {
    // Room for a colon, two hex digits and the terminating NUL. Only the first byte goes without a
    // colon, so bytes 0A and FF become "0A:FF".
    char pair[4];
    std::snprintf(pair, sizeof pair, want.empty() ? "%02X" : ":%02X", byte);
    want += pair;
  }
  EXPECT_EQ(cert.sha256Fingerprint(), want);
  // 32 bytes give 64 digits and 31 colons, 95 characters in all.
  EXPECT_EQ(want.size(), 32 * 3 - 1u);
  EXPECT_NE(pki().ca.cert().sha256Fingerprint(), want);
}

TEST(SystemTrustStore, LoadsWithoutErrorAndStillRefusesAnUnknownCa) {
  asio::ssl::context server = serverContext(pki().server);
  asio::ssl::context client(asio::ssl::context::tls_client);
  const std::size_t count = net::useSystemTrustStore(client);
  // Under Wine the store may be nearly empty; whatever it holds, the tests' CA is not in it.
  std::printf("system trust store: %zu CA certificates\n", count);
  const Handshake h = handshake(server, client, "127.0.0.1");
  ASSERT_TRUE(h.finished);
  // The precise reason matters: an unknown issuer shows that the loaded store was consulted and
  // did not vouch for the tests' CA, unlike a wrong name or an expired certificate.
  EXPECT_EQ(h.verifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_TRUE(refusedForItsCertificate(h.client)) << h.client.message();
}

#ifndef _WIN32
// Sets an environment variable for one test and puts back what was there.
class ScopedEnv {
 public:
  // The old value is copied before `setenv`, which may invalidate the pointer `getenv` returned.
  // `name` itself is kept as a pointer and must outlive the object; the tests pass literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a newer value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  // Empty means the variable was not set, which differs from set to an empty string: the
  // destructor removes it in the first case and restores it in the second.
  std::optional<std::string> old_;
};

TEST(SystemTrustStore, OnLinuxIsOpenSslsDefaultPaths) {
  const TempDir dir("vrqnd-trust");
  std::filesystem::create_directories(dir.path("certs"));
  {
    const ScopedEnv file("SSL_CERT_FILE", dir.write("ca.pem", pki().ca.cert().certPem));
    // Pointed at an empty directory so that the machine's own certificates cannot add to the
    // count: the one file with one CA must give exactly 1.
    const ScopedEnv directory("SSL_CERT_DIR", dir.path("certs"));
    asio::ssl::context server = serverContext(pki().server);
    asio::ssl::context client(asio::ssl::context::tls_client);
    EXPECT_EQ(net::useSystemTrustStore(client), 1u);
    // The count alone would not show which certificate was loaded; a handshake with a server that
    // this CA signed does.
    const Handshake h = handshake(server, client, "127.0.0.1");
    ASSERT_TRUE(h.finished);
    EXPECT_EQ(h.verifyResult, X509_V_OK) << X509_verify_cert_error_string(h.verifyResult);
    EXPECT_FALSE(h.client) << h.client.message();
  }
}

TEST(SystemTrustStore, OnLinuxHoldsTheDistributionsBundle) {
  const char* bundle = X509_get_default_cert_file();
  std::ifstream in(bundle);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. A missing file simply yields empty text, which leads to the skip below.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    GTEST_SKIP() << bundle << " holds no certificate (Debian's ca-certificates is not installed)";
  }
  asio::ssl::context client(asio::ssl::context::tls_client);
  EXPECT_GT(net::useSystemTrustStore(client), 0u);
}
#else
// An in-memory Windows certificate store holding `certs`; the caller closes it.
HCERTSTORE memoryStore(const std::vector<const TestCert*>& certs,
                       std::vector<PCCERT_CONTEXT>* added = nullptr) {
  // When `added` is given it receives one context per certificate, in the order of `certs`, and
  // the caller must free each of them.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  for (const TestCert* cert : certs) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(cert->certPem.data(), -1), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    unsigned char* der = nullptr;
    const int size = i2d_X509(x509.get(), &der);
    PCCERT_CONTEXT context = nullptr;
    // The returned context refers to the store's own entry, so a property set on it later is seen
    // by whoever reads the store.
    const BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(size),
                                                     CERT_STORE_ADD_ALWAYS, &context);
    OPENSSL_free(der);
    EXPECT_TRUE(ok);
    if (added != nullptr) {
      added->push_back(context);
    } else {
      CertFreeCertificateContext(context);
    }
  }
  return store;
}

TEST(SystemTrustStore, OnWindowsHoldsTheRootStoresCertificates) {
  asio::ssl::context client(asio::ssl::context::tls_client);
  // Loaded first: opening the store below may create it where it was missing (Wine does).
  const std::size_t loaded = net::useSystemTrustStore(client);
  // Counted through the classic call, not the one the bridge uses.
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(roots, nullptr);
  std::size_t inStore = 0;
  // The enumeration frees the context passed in as the previous one, so running on to null
  // releases them all; leaving the loop early would require freeing the current one.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(roots, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(roots, c)) {
    ++inStore;
  }
  CertCloseStore(roots, 0);
  if (inStore == 0) GTEST_SKIP() << "the ROOT store is empty here (Wine without the host's certificates)";
  EXPECT_GT(loaded, 0u);
  // Only an upper bound, since roots that are not trusted for servers may be left out.
  EXPECT_LE(loaded, inStore);
}

TEST(SystemTrustStore, OnWindowsTakesTheRootsTrustedForServersAndNoneThatIsDisallowed) {
  const Pki& p = pki();
  const TestCA codeSigningCa("code signing CA");
  const TestCA disallowedCa("disallowed CA");
  std::vector<PCCERT_CONTEXT> roots;
  HCERTSTORE rootStore = memoryStore({&p.ca.cert(), &codeSigningCa.cert(), &disallowedCa.cert()}, &roots);
  ASSERT_EQ(roots.size(), 3u);
  // As an administrator restricts a root to other uses in the certificate manager.
  ASSERT_TRUE(CertAddEnhancedKeyUsageIdentifier(roots[1], szOID_PKIX_KP_CODE_SIGNING));
  // A separate entry for the same certificate, so it has to be recognised by its content and not
  // by its context pointer.
  HCERTSTORE disallowedStore = memoryStore({&disallowedCa.cert()});

  asio::ssl::context client(asio::ssl::context::tls_client);
  // Of the three roots, one is restricted to code signing and one is disallowed, which leaves 1.
  EXPECT_EQ(net::addServerRoots(SSL_CTX_get_cert_store(client.native_handle()), rootStore, disallowedStore),
            1u);
  // Contexts and stores are released before the handshakes, so the accepted root has to live on in
  // the client's own OpenSSL store.
  for (PCCERT_CONTEXT root : roots) CertFreeCertificateContext(root);
  CertCloseStore(disallowedStore, 0);
  CertCloseStore(rootStore, 0);

  struct Case {
    const char* name;
    const TestCA* issuer;
    long verifyResult;
  } cases[] = {
      {"trusted_root", &p.ca, X509_V_OK},
      {"root_for_code_signing_only", &codeSigningCa, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"disallowed_root", &disallowedCa, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  // The count does not say which root was taken, so a server certificate from each CA is tried
  // against the same client context.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ssl::context server =
        serverContext(c.issuer->issue({.commonName = "server", .names = {"127.0.0.1"}}));
    const Handshake h = handshake(server, client, "127.0.0.1");
    ASSERT_TRUE(h.finished);
    EXPECT_EQ(h.verifyResult, c.verifyResult) << X509_verify_cert_error_string(h.verifyResult);
  }
}
#endif

}  // namespace
}  // namespace vrqnd::testing
