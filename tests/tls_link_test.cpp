// The TLS client of the server link: the context made from the configured files, the line a
// failed handshake ends with, and real handshakes on loopback against a server made here.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "net/stream.hpp"
#include "net/tls.hpp"
#include "support/pki.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace vrqnd::net {
namespace {

using testing::Pki;
using testing::pki;
using testing::TempDir;
using testing::TestCert;
using Kind = HandshakeFailure::Kind;
// With this token a co_await yields the error code as the first element of a tuple instead of
// throwing, so the coroutines below can branch on a failure or ignore it.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Builds the error code asio would carry for a failed OpenSSL call: library and reason packed into
// one number, under asio's SSL category. The function part is 0, so classification has to go by
// the reason.
asio::error_code sslError(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category()};
}

// The alert stays 0 unless the error stands for an alert the peer sent.
struct ClassifyCase {
  const char* name;
  asio::error_code ec;
  Kind kind;
  int alert = 0;
};

// The same verify error is handed in with every case, which shows that it is kept for a
// certificate failure and dropped for the others. A stale verify result therefore cannot colour a
// timeout or a closed connection.
TEST(TlsHandshakeError, EachErrorIsTakenForTheFailureItStandsFor) {
  // OpenSSL reports a received alert as a reason of SSL_AD_REASON_OFFSET plus the alert's number.
  // The offset is 1000 and unknown CA is alert 48, so reason 1048 has to come back as kind kAlert
  // with alert 48.
  const ClassifyCase cases[] = {
      {"verify failed", sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), Kind::kCertificate},
      {"plain text answer", sslError(SSL_R_WRONG_VERSION_NUMBER), Kind::kNotTls},
      {"huge record", sslError(SSL_R_PACKET_LENGTH_TOO_LONG), Kind::kNotTls},
      {"closed in the middle", asio::ssl::error::stream_truncated, Kind::kClosed},
      {"end of stream", asio::error::eof, Kind::kClosed},
      {"reset", asio::error::connection_reset, Kind::kClosed},
      {"certificate required", sslError(SSL_AD_REASON_OFFSET + SSL_AD_CERTIFICATE_REQUIRED), Kind::kAlert,
       SSL_AD_CERTIFICATE_REQUIRED},
      {"unknown ca", sslError(SSL_AD_REASON_OFFSET + SSL_AD_UNKNOWN_CA), Kind::kAlert, SSL_AD_UNKNOWN_CA},
      {"something else", sslError(SSL_R_NO_SHARED_CIPHER), Kind::kOther},
      {"not an ssl error", asio::error::host_unreachable, Kind::kOther},
  };
  for (const ClassifyCase& c : cases) {
    const HandshakeFailure failure = classifyHandshakeError(c.ec, X509_V_ERR_HOSTNAME_MISMATCH);
    EXPECT_EQ(failure.kind, c.kind) << c.name;
    EXPECT_EQ(failure.alert, c.alert) << c.name;
    EXPECT_EQ(failure.verifyError, c.kind == Kind::kCertificate ? X509_V_ERR_HOSTNAME_MISMATCH : 0) << c.name;
    // The library's own message is checked for kOther, the kind that has no wording of its own and
    // whose final line quotes this detail.
    if (c.kind == Kind::kOther) {
      EXPECT_EQ(failure.detail, c.ec.message()) << c.name;
    }
  }
}

// The flag says whether the bridge had a client certificate configured; the same failure reads
// differently with and without one.
struct LineCase {
  const char* name;
  HandshakeFailure failure;
  bool clientCertificate;
  std::string line;
};

// The expected lines are compared whole, so a change of wording has to be made here too. The table
// also fixes how facts combine: a handshake failure alert means a missing client certificate if
// one was requested and none is set, a refused one if one was requested and is set, and no common
// version or cipher if none was requested.
TEST(TlsHandshakeError, EachFailureIsOneLineThatSaysWhatToChange) {
  const std::vector<std::string> names{"localhost", "127.0.0.1"};
  const LineCase cases[] = {
      {"wrong name",
       {.kind = Kind::kCertificate, .verifyError = X509_V_ERR_HOSTNAME_MISMATCH, .certificateNames = names},
       false,
       "the server's certificate is for \"localhost\", \"127.0.0.1\", not for \"relay.example\": connect by "
       "one of "
       "those names, or set server_tls_name (or server_host when it is empty)"},
      {"wrong address",
       {.kind = Kind::kCertificate,
        .verifyError = X509_V_ERR_IP_ADDRESS_MISMATCH,
        .certificateNames = {"a.test"}},
       false,
       "the server's certificate is for \"a.test\", not for \"relay.example\": connect by one of those "
       "names, or "
       "set server_tls_name (or server_host when it is empty)"},
      {"untrusted",
       {.kind = Kind::kCertificate,
        .verifyError = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
        .certificateNames = names},
       false,
       "the server's certificate (for \"localhost\", \"127.0.0.1\") is not trusted: no CA in server_tls_ca "
       "(\"ca.pem\") vouches for it"},
      {"self-signed",
       {.kind = Kind::kCertificate,
        .verifyError = X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
        .certificateNames = {}},
       false,
       "the server's certificate (for no name at all) is not trusted: no CA in server_tls_ca (\"ca.pem\") "
       "vouches "
       "for it"},
      {"expired",
       {.kind = Kind::kCertificate,
        .verifyError = X509_V_ERR_CERT_HAS_EXPIRED,
        .certificateNames = {"a.test"}},
       false,
       "the server's certificate (for \"a.test\") has expired"},
      {"other verify error",
       {.kind = Kind::kCertificate, .verifyError = X509_V_ERR_CERT_REVOKED, .certificateNames = {"a.test"}},
       false,
       "the server's certificate (for \"a.test\") is refused: certificate revoked"},
      {"timeout",
       {.kind = Kind::kTimeout},
       false,
       "no TLS handshake with the server within 10s: does it speak TLS on this port?"},
      {"not tls",
       {.kind = Kind::kNotTls},
       false,
       "the server does not speak TLS on this port: put a TLS terminator in front of it"},
      {"closed, no certificate",
       {.kind = Kind::kClosed},
       false,
       "the server closed the connection during the TLS handshake: it may not speak TLS, or want a client "
       "certificate (server_tls_cert and server_tls_key)"},
      {"closed, with certificate",
       {.kind = Kind::kClosed},
       true,
       "the server closed the connection during the TLS handshake: it may not speak TLS, or refused the "
       "client "
       "certificate in server_tls_cert and server_tls_key"},
      {"certificate required",
       {.kind = Kind::kAlert, .alert = SSL_AD_CERTIFICATE_REQUIRED},
       false,
       "the server requires a client certificate: set server_tls_cert and server_tls_key"},
      {"certificate refused",
       {.kind = Kind::kAlert, .alert = SSL_AD_UNKNOWN_CA},
       true,
       "the server refused the client certificate in server_tls_cert and server_tls_key (unknown CA)"},
      {"required, TLS 1.2",
       {.kind = Kind::kAlert, .alert = SSL_AD_HANDSHAKE_FAILURE, .certificateRequested = true},
       false,
       "the server requires a client certificate (handshake failure): set server_tls_cert and "
       "server_tls_key"},
      {"refused, TLS 1.2",
       {.kind = Kind::kAlert, .alert = SSL_AD_HANDSHAKE_FAILURE, .certificateRequested = true},
       true,
       "the server refused the client certificate in server_tls_cert and server_tls_key (handshake failure)"},
      {"closed after asking for one",
       {.kind = Kind::kClosed, .certificateRequested = true},
       false,
       "the server requires a client certificate: set server_tls_cert and server_tls_key"},
      {"no common ground",
       {.kind = Kind::kAlert, .alert = SSL_AD_HANDSHAKE_FAILURE},
       false,
       "the server and the bridge share no TLS version or cipher (the bridge speaks TLS 1.2 and later; the "
       "server "
       "said: handshake failure)"},
      {"unknown name",
       {.kind = Kind::kAlert, .alert = SSL_AD_UNRECOGNIZED_NAME},
       false,
       "the server does not know the name \"relay.example\": set server_tls_name (or server_host when it is "
       "empty)"},
      {"other alert",
       {.kind = Kind::kAlert, .alert = SSL_AD_INTERNAL_ERROR},
       false,
       "the server ended the TLS handshake: internal error"},
      {"other",
       {.kind = Kind::kOther, .detail = "no shared cipher"},
       false,
       "the TLS handshake with the server failed: no shared cipher"},
  };
  for (const LineCase& c : cases) {
    // The peer is left at its default, which the expected lines show as "the server". The key
    // names come in through the setting, so the describing function serves other links with other
    // keys.
    const HandshakeSetting setting{.expectedName = "relay.example",
                                   .nameKeys = "server_tls_name (or server_host when it is empty)",
                                   .trustedBy = "server_tls_ca (\"ca.pem\")",
                                   .clientCertificate = c.clientCertificate,
                                   .certKeys = "server_tls_cert and server_tls_key"};
    EXPECT_EQ(describeHandshakeFailure(c.failure, setting), c.line) << c.name;
  }
}

// The camera's lines: no client certificate to offer, and a refused certificate's fingerprint,
// so that it can be checked and pinned.
TEST(TlsHandshakeError, TheCamerasLinesGiveTheFingerprintToPin) {
  const std::string fp = "AB:CD:EF";
  const std::vector<std::string> names{"IPC"};
  // The fingerprint advice depends on a fingerprint being there: the case where no certificate
  // came leaves it empty, and its line ends after the trust store. A pin mismatch has a line of
  // its own that already holds the fingerprint, so the advice is not appended a second time.
  const LineCase cases[] = {
      {"not pinned, not trusted",
       {.kind = Kind::kCertificate,
        .verifyError = X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
        .certificateNames = names,
        .fingerprint = fp},
       false,
       "the camera's certificate (for \"IPC\") is not trusted: no CA in the system's trust store vouches for "
       "it; its SHA-256 fingerprint is AB:CD:EF: if that is the camera's, set camera_tls_fingerprint to it"},
      {"wrong name",
       {.kind = Kind::kCertificate,
        .verifyError = X509_V_ERR_IP_ADDRESS_MISMATCH,
        .certificateNames = names,
        .fingerprint = fp},
       false,
       "the camera's certificate is for \"IPC\", not for \"192.168.1.201\": connect by one of those names, "
       "or "
       "set camera_tls_fingerprint to pin its certificate instead; its SHA-256 fingerprint is AB:CD:EF: if "
       "that is the camera's, set camera_tls_fingerprint to it"},
      {"pinned, another certificate",
       {.kind = Kind::kCertificate,
        .verifyError = X509_V_ERR_APPLICATION_VERIFICATION,
        .certificateNames = names,
        .fingerprint = fp},
       false,
       "the camera's certificate (for \"IPC\") has the SHA-256 fingerprint AB:CD:EF, not the one "
       "camera_tls_fingerprint gives: if the camera's certificate was replaced, check the new one and set "
       "camera_tls_fingerprint to it"},
      {"no certificate came",
       {.kind = Kind::kCertificate, .verifyError = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
       false,
       "the camera's certificate (for no name at all) is not trusted: no CA in the system's trust store "
       "vouches for it"},
      {"wants a client certificate",
       {.kind = Kind::kAlert, .alert = SSL_AD_CERTIFICATE_REQUIRED},
       false,
       "the camera requires a client certificate, and the bridge has none to offer it"},
      {"closed",
       {.kind = Kind::kClosed},
       false,
       "the camera closed the connection during the TLS handshake: it may not speak TLS"},
      {"timeout",
       {.kind = Kind::kTimeout},
       false,
       "no TLS handshake with the camera within 10s: does it speak TLS on this port?"},
  };
  for (const LineCase& c : cases) {
    // Unlike the server's setting this one has a pinKey and an empty certKeys. The line for a
    // required client certificate therefore names no key to set and says that the bridge has none
    // to offer.
    const HandshakeSetting setting{.peer = "camera",
                                   .expectedName = "192.168.1.201",
                                   .nameKeys = "camera_tls_fingerprint to pin its certificate instead",
                                   .trustedBy = "the system's trust store",
                                   .certKeys = {},
                                   .pinKey = "camera_tls_fingerprint"};
    EXPECT_EQ(describeHandshakeFailure(c.failure, setting), c.line) << c.name;
  }
}

// The files pass through withServerKeys before use, so a case names a key only where it differs
// from the server link's.
struct ContextCase {
  const char* name;
  TlsFiles files;
  std::string error;  // empty: the context is made
};

// The files under the server link's keys, where a case names no others.
TlsFiles withServerKeys(TlsFiles files) {
  // Only empty names are filled in, which lets the camera case keep its camera_tls_ca while the
  // other two names take the server's.
  if (files.caKey.empty()) files.caKey = "server_tls_ca";
  if (files.certKey.empty()) files.certKey = "server_tls_cert";
  if (files.keyKey.empty()) files.keyKey = "server_tls_key";
  return files;
}

// Covers each way the three files can be unusable: missing, holding the wrong thing, given by
// halves, or not belonging together. Every error has to start with the configuration key at fault,
// since that is what the user can change.
TEST(TlsClientContext, EveryBadFileIsNamedByItsKeyAndNoLineHoldsKeyMaterial) {
  const Pki& p = pki();
  TempDir dir;
  const std::string ca = dir.write("ca.pem", p.ca.cert().certPem);
  const std::string cert = dir.write("client.pem", p.client.certPem);
  const std::string key = dir.write("client.key", p.client.keyPem);
  // A valid key in itself, so loading it succeeds and the mismatch with the client certificate is
  // what has to be noticed.
  const std::string otherKey = dir.write("other.key", p.otherClient.keyPem);
  const std::string garbage = dir.write("garbage.pem", "not a PEM file\n");
  const std::string missing = dir.path("missing.pem");
  // With a certificate but no key the error names the key's setting, and the other way round: it
  // is the empty one that is reported. The pinned case gives a CA path that does not exist and
  // still succeeds, because pinning makes the CA file irrelevant.
  const ContextCase cases[] = {
      {"system store, no client certificate", {}, ""},
      {"CA file and client certificate", {.ca = ca, .cert = cert, .key = key}, ""},
      {"missing CA file",
       {.ca = missing},
       "server_tls_ca: cannot read \"" + missing + "\": No such file or directory"},
      {"CA file without a certificate",
       {.ca = garbage},
       "server_tls_ca: no PEM certificate in \"" + garbage + "\""},
      {"certificate without key",
       {.cert = cert},
       "server_tls_key: empty while server_tls_cert is set: give both or neither"},
      {"key without certificate",
       {.key = key},
       "server_tls_cert: empty while server_tls_key is set: give both or neither"},
      {"missing certificate",
       {.cert = missing, .key = key},
       "server_tls_cert: cannot read \"" + missing + "\": No such file or directory"},
      {"certificate file holding a key",
       {.cert = key, .key = key},
       "server_tls_cert: no PEM certificate in \"" + key + "\""},
      {"missing key",
       {.cert = cert, .key = missing},
       "server_tls_key: cannot read \"" + missing + "\": No such file or directory"},
      {"key file holding no key",
       {.cert = cert, .key = garbage},
       "server_tls_key: no usable PEM private key in \"" + garbage +
           "\" (an encrypted key is not supported)"},
      {"key of another certificate",
       {.cert = cert, .key = otherKey},
       "server_tls_key: the key in \"" + otherKey +
           "\" does not match the certificate in server_tls_cert (\"" + cert + "\")"},
      {"pinned: no CA file is read", {.ca = missing, .pinned = true}, ""},
      {"camera's CA file named by its key",
       {.ca = missing, .caKey = "camera_tls_ca"},
       "camera_tls_ca: cannot read \"" + missing + "\": No such file or directory"},
  };
  for (const ContextCase& c : cases) {
    const TlsClientContext made = makeTlsClientContext(withServerKeys(c.files));
    EXPECT_EQ(made.error, c.error) << c.name;
    // Context and error exclude each other: a null context comes with a message, and an empty
    // message comes with a context. Callers may test either one.
    EXPECT_EQ(made.context == nullptr, !c.error.empty()) << c.name;
    EXPECT_EQ(made.error.find("PRIVATE KEY"), std::string::npos) << c.name;
    // The PEM header line and its newline take 28 characters, so these 20 start just inside the
    // base64 body. Finding them in a message would mean that file contents had been copied into
    // it.
    EXPECT_EQ(made.error.find(p.client.keyPem.substr(30, 20)), std::string::npos) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(made.clientCertificate, !c.files.cert.empty()) << c.name;
    }
  }
  // OpenSSL keeps a queue of errors per thread. An entry left behind by a failed load here could
  // later be taken for the cause of an unrelated TLS operation on the same thread.
  EXPECT_EQ(ERR_peek_error(), 0u) << "errors left for a later operation to misread";
}

// Empty TlsFiles also show the defaults: a context is made without any file, and what it reports
// as trusted is the system's store, in the words the failure lines use.
TEST(TlsClientContext, RefusesVersionsBeforeTls12) {
  const TlsClientContext made = makeTlsClientContext({});
  ASSERT_NE(made.context, nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(made.context->native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(made.trustedBy, "the system's trust store");
}

TEST(CertificateNames, AreTheAltNamesOrElseTheCommonName) {
  const Pki& p = pki();
  auto names = [](const TestCert& cert) {
    // The memory BIO reads straight from the string without copying it, so the certificate text
    // has to outlive the BIO. The parsed X509 stands on its own, which is why the BIO can be freed
    // before the names are read.
    BIO* bio = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    auto result = certificateNames(x509);
    X509_free(x509);
    return result;
  };
  EXPECT_EQ(names(p.server), (std::vector<std::string>{"localhost", "127.0.0.1"}));
  // The common name "v6" is missing from the expected list: once there are alternative names it no
  // longer counts. The address comes back in its short form, and the entries keep the order they
  // were issued in.
  EXPECT_EQ(names(p.ca.issue({.commonName = "v6", .names = {"::1", "cam.test"}})),
            (std::vector<std::string>{"::1", "cam.test"}));
  // This certificate yields its common name, the fallback when there are no alternative names.
  EXPECT_EQ(names(p.client), (std::vector<std::string>{"bridge"}));
}

// How the loopback server made here behaves once a client connects.
enum class Peer { kTls, kPlainText, kSilent, kClosesAtOnce };

// The defaults describe a handshake that can succeed over TLS to a server with the usual
// certificate, so a case spells out just what it changes. Designated initializers must follow the
// order of these fields; moving one means reordering the cases that use it.
struct HandshakeCase {
  const char* name;
  Peer peer = Peer::kTls;
  const TestCert* serverCert = &pki().server;
  bool requireClientCertificate = false;
  int maxVersion = 0;  // 0: the library's highest
  std::string expectedName = "localhost";
  TlsFiles files{};
  std::optional<Kind> failure{};  // nothing: the handshake succeeds
  long verifyError = 0;
  int alert = 0;
  std::optional<Fingerprint> pin{};  // the client pins this certificate
};

// One handshake of clientHandshake against the server made here, both on this thread.
struct Outcome {
  // Empty after a successful handshake, but also if the client never got that far, so a test that
  // expects success has to look at finished first.
  std::optional<HandshakeFailure> failure;
  // The server's first application bytes, whether clientHandshake met them itself or the read
  // after it fetched them.
  std::string early;
  bool finished = false;
};

// Two coroutines, one per end, take turns on a single io_context, so no locking is needed and the
// locals they capture by reference stay alive until run_for returns. The client decides when it is
// over: it records the outcome and closes the sockets, which ends the server's pending operation.
Outcome runHandshake(const HandshakeCase& c, const TlsFiles& files) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ssl::context serverContext(asio::ssl::context::tls_server);
  serverContext.use_certificate_chain(asio::buffer(c.serverCert->certPem));
  serverContext.use_private_key(asio::buffer(c.serverCert->keyPem), asio::ssl::context::pem);
  if (c.maxVersion != 0) SSL_CTX_set_max_proto_version(serverContext.native_handle(), c.maxVersion);
  if (c.requireClientCertificate) {
    serverContext.add_certificate_authority(asio::buffer(pki().ca.cert().certPem));
    // Without the second flag OpenSSL would ask for a certificate yet accept a client that sends
    // none, and the "client certificate missing" cases would succeed.
    serverContext.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  }
  TlsClientContext client = makeTlsClientContext(files);
  if (!client.context) throw std::runtime_error(client.error);

  Outcome outcome;
  asio::ip::tcp::socket serverSocket(io);
  // The TLS stream refers to the socket instead of owning it, so the server can also write plain
  // text to that socket, read from it below TLS, or close it without a TLS goodbye.
  asio::ssl::stream<asio::ip::tcp::socket&> serverTls(serverSocket, serverContext);
  // An exception that leaves a coroutine arrives here as a pointer. Rethrowing sends it out of
  // run_for and into the test, where it counts as a failure instead of vanishing.
  auto rethrow = [](const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [accepted] = co_await acceptor.async_accept(serverSocket, kAsTuple);
        if (accepted) co_return;
        std::string hello = "HTTP/1.0 400 Bad Request\r\n\r\n";
        switch (c.peer) {
          case Peer::kTls: {
            auto [ec] = co_await serverTls.async_handshake(asio::ssl::stream_base::server, kAsTuple);
            // A failed server handshake is no error of the test: in the refusal cases it is
            // expected, and the alert is already on its way to the client. The greeting is left
            // out and the connection stays open below.
            if (!ec) {
              std::string greeting = "==EVENT:camera-id====END==";
              co_await asio::async_write(serverTls, asio::buffer(greeting), kAsTuple);
            }
            break;
          }
          case Peer::kPlainText:
            co_await asio::async_write(serverSocket, asio::buffer(hello), kAsTuple);
            break;
          case Peer::kSilent:
            break;
          case Peer::kClosesAtOnce:
            // Closing before any TLS byte is sent gives the client an end of stream or a reset,
            // and both are classified as kClosed.
            serverSocket.close();
            co_return;
        }
        // Holds the connection until the client is done with it.
        std::array<char, 4096> sink;
        // Reads the raw socket and throws the bytes away. Keeping it open and drained matters for
        // the refusal cases: closing with unread data can make TCP send a reset, and the client
        // might then lose the alert it is meant to report.
        for (;;) {
          auto [ec, n] = co_await serverSocket.async_read_some(asio::buffer(sink), kAsTuple);
          if (ec) break;
        }
      },
      rethrow);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Stream stream(io.get_executor());
        co_await stream.Tcp().async_connect(acceptor.local_endpoint(), kAsTuple);
        asio::steady_timer deadline(io);
        // Long for a loopback handshake; only the silent peer ever waits it out.
        deadline.expires_after(std::chrono::milliseconds(c.peer == Peer::kSilent ? 300 : 30'000));
        outcome.failure = co_await clientHandshake(stream, *client.context, c.expectedName, deadline,
                                                   outcome.early, c.pin ? &*c.pin : nullptr);
        // In TLS 1.3 the client finishes its side before the server has judged its certificate, so
        // a refusal reaches it as an alert afterwards. The cases that expect such an alert from
        // clientHandshake need it to wait for the server's answer, and application bytes that turn
        // up meanwhile come out in early. If there were none, this read fetches them.
        if (!outcome.failure && outcome.early.empty()) {
          // The server's first bytes, through the stream as the link reads them.
          std::array<char, 64> first;
          auto [ec, n] = co_await stream.async_read_some(asio::buffer(first), kAsTuple);
          if (!ec) outcome.early.assign(first.data(), n);
        }
        // Set after a refusal as well as after a success; it stays false if the client was still
        // waiting when the time ran out.
        outcome.finished = true;
        stream.Close();
        // Closing the server's socket and the acceptor ends whatever the server coroutine waits
        // for, so run_for returns at once instead of after its full minute.
        serverSocket.close();
        acceptor.close();
      },
      rethrow);
  io.run_for(std::chrono::seconds(60));
  return outcome;
}

// Real handshakes show that the errors assumed in the classification table are the ones OpenSSL
// and the sockets produce.
TEST(ClientHandshake, TrustedServersPassAndEveryRefusalSaysWhy) {
  const Pki& p = pki();
  TempDir dir;
  const TlsFiles trustCa{.ca = dir.write("ca.pem", p.ca.cert().certPem)};
  const TlsFiles trustOther{.ca = dir.write("other.pem", p.otherCa.cert().certPem)};
  const TlsFiles withClient{.ca = trustCa.ca,
                            .cert = dir.write("client.pem", p.client.certPem),
                            .key = dir.write("client.key", p.client.keyPem)};
  // The certificate and key belong together, so the client's context is made without complaint; it
  // is the server, which trusts the first CA alone, that turns them down.
  const TlsFiles withStranger{.ca = trustCa.ca,
                              .cert = dir.write("stranger.pem", p.otherClient.certPem),
                              .key = dir.write("stranger.key", p.otherClient.keyPem)};
  // The cases hold a pointer to this certificate, so it has to be declared before them and outlive
  // the loop.
  const TestCert selfSignedServer =
      testing::selfSigned({.commonName = "self", .names = {"localhost", "127.0.0.1"}});
  // The same mistake shows differently by version: a missing client certificate is answered with
  // "certificate required" in TLS 1.3 and with a plain handshake failure in TLS 1.2, which is why
  // the two cases expect different alerts.
  const HandshakeCase cases[] = {
      {.name = "by name", .files = trustCa},
      {.name = "by address", .expectedName = "127.0.0.1", .files = trustCa},
      {.name = "TLS 1.2", .maxVersion = TLS1_2_VERSION, .files = trustCa},
      {.name = "wrong name",
       .expectedName = "relay.example",
       .files = trustCa,
       .failure = Kind::kCertificate,
       .verifyError = X509_V_ERR_HOSTNAME_MISMATCH},
      {.name = "wrong address",
       .expectedName = "127.0.0.2",
       .files = trustCa,
       .failure = Kind::kCertificate,
       .verifyError = X509_V_ERR_IP_ADDRESS_MISMATCH},
      // The zone is no part of the address; the address is still checked.
      {.name = "IPv6 address with a zone, not in the certificate",
       .expectedName = "::1%1",
       .files = trustCa,
       .failure = Kind::kCertificate,
       .verifyError = X509_V_ERR_IP_ADDRESS_MISMATCH},
      {.name = "other CA",
       .files = trustOther,
       .failure = Kind::kCertificate,
       .verifyError = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {.name = "self-signed",
       .serverCert = &selfSignedServer,
       .files = trustCa,
       .failure = Kind::kCertificate,
       .verifyError = X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {.name = "plain text server", .peer = Peer::kPlainText, .files = trustCa, .failure = Kind::kNotTls},
      {.name = "silent server", .peer = Peer::kSilent, .files = trustCa, .failure = Kind::kTimeout},
      {.name = "server closes", .peer = Peer::kClosesAtOnce, .files = trustCa, .failure = Kind::kClosed},
      {.name = "client certificate accepted", .requireClientCertificate = true, .files = withClient},
      {.name = "client certificate accepted, TLS 1.2",
       .requireClientCertificate = true,
       .maxVersion = TLS1_2_VERSION,
       .files = withClient},
      {.name = "client certificate missing",
       .requireClientCertificate = true,
       .files = trustCa,
       .failure = Kind::kAlert,
       .alert = SSL_AD_CERTIFICATE_REQUIRED},
      {.name = "client certificate missing, TLS 1.2",
       .requireClientCertificate = true,
       .maxVersion = TLS1_2_VERSION,
       .files = trustCa,
       .failure = Kind::kAlert,
       .alert = SSL_AD_HANDSHAKE_FAILURE},
      {.name = "client certificate of another CA",
       .requireClientCertificate = true,
       .files = withStranger,
       .failure = Kind::kAlert,
       .alert = SSL_AD_UNKNOWN_CA},
  };
  for (const HandshakeCase& c : cases) {
    const Outcome outcome = runHandshake(c, c.files);
    // Checked first, because an unfinished run has an empty failure and would otherwise look like
    // a success.
    ASSERT_TRUE(outcome.finished) << c.name;
    ASSERT_EQ(outcome.failure.has_value(), c.failure.has_value())
        << c.name << ": " << (outcome.failure ? outcome.failure->detail : "");
    if (!c.failure) {
      // The link's first bytes arrive whole, whether they came with the handshake or after.
      EXPECT_EQ(outcome.early, "==EVENT:camera-id====END==") << c.name;
      continue;
    }
    EXPECT_EQ(outcome.failure->kind, *c.failure) << c.name << ": " << outcome.failure->detail;
    // A case that names no verify error expects 0, so failures other than a refused certificate
    // also have to leave the field clear. The same goes for the alert below.
    EXPECT_EQ(outcome.failure->verifyError, c.verifyError) << c.name;
    EXPECT_EQ(outcome.failure->alert, c.alert) << c.name;
    // The client has to notice the server's request even when it has nothing to send. In TLS 1.2
    // this flag is what tells a missing certificate from a lack of common ciphers.
    EXPECT_EQ(outcome.failure->certificateRequested, c.requireClientCertificate) << c.name;
    if (c.failure == Kind::kCertificate) {
      // One list serves all certificate cases, since the usual server certificate and the
      // self-signed one are made for the same two names.
      EXPECT_EQ(outcome.failure->certificateNames, (std::vector<std::string>{"localhost", "127.0.0.1"}))
          << c.name;
    }
  }
}

// Gives the pin in the binary form clientHandshake compares. The tests check the reported
// fingerprint against TestCert's text form instead, so the two ways of getting it are held against
// each other.
Fingerprint fingerprintOfPem(const TestCert& cert) {
  BIO* bio = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
  X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Computed while the X509 still exists; the result is a value of its own and remains after the
  // certificate is freed.
  const Fingerprint fingerprint = fingerprintOf(x509);
  X509_free(x509);
  return fingerprint;
}

// Pinned, the certificate alone decides: its chain and names do not count, only its fingerprint.
TEST(ClientHandshake, APinnedPeerPassesOnItsFingerprintAlone) {
  const Pki& p = pki();
  TempDir dir;
  // No CA is given and the context is marked pinned, so these handshakes can pass through the
  // fingerprint alone.
  const TlsFiles pinned{.pinned = true};
  const TlsFiles trustCa{.ca = dir.write("ca.pem", p.ca.cert().certPem)};
  const TestCert selfSignedServer =
      testing::selfSigned({.commonName = "self", .names = {"localhost", "127.0.0.1"}});
  const TestCert otherSelfSigned = testing::selfSigned({.commonName = "other", .names = {"localhost"}});
  // The first two cases would fail twice over without the pin: the certificate is self-signed, and
  // the expected name or address is not in it. The last one is the reverse, a certificate that
  // would pass without a pin and has to fail because of it.
  const HandshakeCase cases[] = {
      {.name = "self-signed, pinned, for another name",
       .serverCert = &selfSignedServer,
       .expectedName = "camera.example",
       .files = pinned,
       .pin = fingerprintOfPem(selfSignedServer)},
      {.name = "self-signed, pinned, by address",
       .serverCert = &selfSignedServer,
       .expectedName = "127.0.0.2",
       .files = pinned,
       .pin = fingerprintOfPem(selfSignedServer)},
      {.name = "another certificate than the pinned one",
       .serverCert = &selfSignedServer,
       .files = pinned,
       .failure = Kind::kCertificate,
       .verifyError = X509_V_ERR_APPLICATION_VERIFICATION,
       .pin = fingerprintOfPem(otherSelfSigned)},
      // A CA the client trusts, and the right name, do not stand in for the pin.
      {.name = "trusted and for the name, but not the pinned one",
       .files = trustCa,
       .failure = Kind::kCertificate,
       .verifyError = X509_V_ERR_APPLICATION_VERIFICATION,
       .pin = fingerprintOfPem(otherSelfSigned)},
  };
  for (const HandshakeCase& c : cases) {
    const Outcome outcome = runHandshake(c, c.files);
    ASSERT_TRUE(outcome.finished) << c.name;
    ASSERT_EQ(outcome.failure.has_value(), c.failure.has_value())
        << c.name << ": " << (outcome.failure ? outcome.failure->detail : "");
    if (!c.failure) {
      EXPECT_EQ(outcome.early, "==EVENT:camera-id====END==") << c.name;
      continue;
    }
    EXPECT_EQ(outcome.failure->kind, *c.failure) << c.name;
    // A pin mismatch is reported as an application verification error, the code that selects the
    // line about a replaced certificate.
    EXPECT_EQ(outcome.failure->verifyError, c.verifyError) << c.name;
    // The certificate that came, for the line.
    EXPECT_EQ(outcome.failure->fingerprint,
              (c.serverCert == &selfSignedServer ? selfSignedServer : p.server).sha256Fingerprint())
        << c.name;
  }
}

// Not pinned, a refused certificate's fingerprint is known all the same.
TEST(ClientHandshake, ARefusedCertificatesFingerprintIsKept) {
  TempDir dir;
  const TestCert selfSignedServer = testing::selfSigned({.commonName = "self", .names = {"localhost"}});
  const HandshakeCase c{.name = "self-signed",
                        .serverCert = &selfSignedServer,
                        .files = {.ca = dir.write("ca.pem", pki().ca.cert().certPem)},
                        .failure = Kind::kCertificate};
  const Outcome outcome = runHandshake(c, c.files);
  // A failure that is present proves that clientHandshake returned, so finished needs no check of
  // its own here.
  ASSERT_TRUE(outcome.failure.has_value());
  EXPECT_EQ(outcome.failure->verifyError, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_EQ(outcome.failure->fingerprint, selfSignedServer.sha256Fingerprint());
}

}  // namespace
}  // namespace vrqnd::net

namespace vrqnd::net {
namespace {

// The writes a link makes over TLS: at once while the socket takes them, then waiting, with
// the bytes the socket did not take offered again from where the last write stopped. The peer
// starts reading only once the socket is full, so records end up half written. Sealed at once
// (as the server link writes): each write is sealed into records whole, the socket takes what
// it can, and the records it did not take wait in the stream until a drain writes them.
class StreamOverTls : public ::testing::TestWithParam<bool> {};

// The server first sends 1 MiB, then stops reading until the client has found its socket full; the
// client then sends 8 MiB through that jam. With sealNow the stream accepts every piece and holds
// what the socket refused; without it the caller keeps the remainder and offers it again.
TEST_P(StreamOverTls, EveryByteArrivesInOrderAcrossAFullSocketBothWays) {
  const bool sealNow = GetParam();
  const Pki& p = pki();
  TempDir dir;
  TlsClientContext client = makeTlsClientContext({.ca = dir.write("ca.pem", p.ca.cert().certPem)});
  ASSERT_NE(client.context, nullptr);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ssl::context serverContext(asio::ssl::context::tls_server);
  serverContext.use_certificate_chain(asio::buffer(p.server.certPem));
  serverContext.use_private_key(asio::buffer(p.server.keyPem), asio::ssl::context::pem);
  asio::ip::tcp::socket serverSocket(io);
  asio::ssl::stream<asio::ip::tcp::socket&> serverTls(serverSocket, serverContext);

  // 8 MiB is meant to exceed what the loopback buffers hold while nobody reads; the check on
  // wouldBlock confirms that it did.
  std::string upstream(8 * 1024 * 1024, '\0');
  // The first term repeats every 256 bytes, and the second shifts the sequence by one after every
  // 7919, so a block that is lost, doubled or moved shows up as a difference.
  for (std::size_t i = 0; i < upstream.size(); ++i)
    upstream[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  const std::string downstream = upstream.substr(0, 1024 * 1024);
  std::string received, receivedByClient;
  int wouldBlock = 0;
  bool socketFull = false;
  // Used as a signal, not a clock: it never expires, and cancelling it wakes the coroutine that
  // waits on it.
  asio::steady_timer full(io, asio::steady_timer::time_point::max());
  auto rethrow = [](const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await acceptor.async_accept(serverSocket, kAsTuple);
        auto [ec] = co_await serverTls.async_handshake(asio::ssl::stream_base::server, kAsTuple);
        if (ec) co_return;
        co_await asio::async_write(serverTls, asio::buffer(downstream), kAsTuple);
        // The flag covers the case where the client filled the socket first. Cancelling wakes a
        // wait that has already begun, so without the flag the signal would be lost and the server
        // would wait for good.
        if (!socketFull) co_await full.async_wait(kAsTuple);
        received.resize(upstream.size());
        auto [readEc, n] = co_await asio::async_read(serverTls, asio::buffer(received), kAsTuple);
        // After a short read this leaves just the bytes that came, and the size check at the end
        // reports how many were missing.
        received.resize(n);
        serverSocket.close();
      },
      rethrow);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Stream stream(io.get_executor());
        co_await stream.Tcp().async_connect(acceptor.local_endpoint(), kAsTuple);
        asio::steady_timer deadline(io);
        deadline.expires_after(std::chrono::seconds(30));
        std::string early;
        auto failure = co_await clientHandshake(stream, *client.context, "localhost", deadline, early);
        if (failure) co_return;
        // The handshake may already have read the start of the server's data; leaving it out would
        // shift everything that follows.
        receivedByClient = early;
        std::vector<char> chunk(1000);
        // Chunks of 1000 bytes are smaller than a full TLS record, so the stream has to hand out
        // one record over several reads without losing the rest.
        while (receivedByClient.size() < downstream.size()) {
          auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kAsTuple);
          if (ec) co_return;
          receivedByClient.append(chunk.data(), n);
        }
        // Writes at once never wait, as on the link.
        stream.Tcp().non_blocking(true);
        if (sealNow) stream.HoldUnsent();
        std::size_t sent = 0;
        // This loop runs in the sealed mode only and leaves sent at the full size, so the loop
        // after it then has nothing to do.
        while (sealNow && sent < upstream.size()) {
          asio::error_code ec;
          const std::size_t piece = std::min<std::size_t>(upstream.size() - sent, 50'000);
          const std::size_t n = stream.WriteNow(asio::buffer(upstream.data() + sent, piece), ec);
          // In this mode a full socket is not the caller's concern: the whole piece has to be
          // taken and no error reported, not even would_block.
          if (ec || n != piece) co_return;
          sent += n;
          if (stream.Held() > 0) {
            ++wouldBlock;
            socketFull = true;
            // The server has to be woken before the drain is awaited; the drain needs room in the
            // socket, and room appears only once the server reads.
            full.cancel();
            // Nothing new to write: only the records waiting go, as the link's writer drains.
            auto [waitEc, m] = co_await stream.async_write_some(std::vector<asio::const_buffer>{}, kAsTuple);
            // The drain reports 0 bytes because the caller offered none; the bytes it wrote were
            // counted when they were sealed. Afterwards nothing may be left in the stream.
            if (waitEc || m != 0 || stream.Held() != 0) co_return;
          }
        }
        while (sent < upstream.size()) {
          // At once while the socket takes it; in pieces of odd sizes across records.
          asio::error_code ec;
          const std::size_t piece = std::min<std::size_t>(upstream.size() - sent, 50'000);
          const std::size_t n = stream.WriteNow(asio::buffer(upstream.data() + sent, piece), ec);
          // Counted before the error is looked at, since a write may take part of a piece and
          // report would_block for the rest. Skipping these bytes in the count would send them
          // twice.
          sent += n;
          if (ec == asio::error::would_block) {
            ++wouldBlock;
            socketFull = true;
            full.cancel();
            // Two buffers, the first shorter than a record, as the link's queue hands them.
            std::vector<asio::const_buffer> rest;
            rest.push_back(asio::buffer(upstream.data() + sent, 7));
            rest.push_back(asio::buffer(upstream.data() + sent + 7, upstream.size() - sent - 7));
            auto [waitEc, m] = co_await stream.async_write_some(rest, kAsTuple);
            if (waitEc) co_return;
            // The wait may write less than all that was offered; the loop goes back to immediate
            // writes from wherever it stopped.
            sent += m;
          } else if (ec) {
            co_return;
          }
        }
        // Held open until the server has read everything and closed.
        std::vector<char> closing(16);
        co_await stream.async_read_some(asio::buffer(closing), kAsTuple);
      },
      rethrow);
  io.run_for(std::chrono::seconds(60));
  // Guards the test itself: with larger socket buffers everything could go out at once, and the
  // comparison below would pass without having tested a wait.
  EXPECT_GT(wouldBlock, 0) << "the socket never filled up: the waiting path went untested";
  ASSERT_EQ(receivedByClient.size(), downstream.size());
  // Compared as a truth value so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(receivedByClient == downstream);
  ASSERT_EQ(received.size(), upstream.size());
  EXPECT_TRUE(received == upstream);
}

// Runs the test once per mode and names the runs after it, so a failure tells which way of writing
// broke.
INSTANTIATE_TEST_SUITE_P(Writes, StreamOverTls, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SealedAtOnce" : "Asynchronous"; });

// A client stream over TLS to a server made here that reads only when told to, both on one
// thread.
struct TlsPair {
  // The order of the members matters, as they are built from top to bottom and destroyed in
  // reverse. The client context reads a file in this directory, the sockets need the io_context,
  // and the server's TLS stream refers to both its socket and its context.
  TempDir dir;
  TlsClientContext client = makeTlsClientContext({.ca = dir.write("ca.pem", pki().ca.cert().certPem)});
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  // Its certificate is in place before the server's stream is made from it.
  asio::ssl::context serverContext = [] {
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.use_certificate_chain(asio::buffer(pki().server.certPem));
    context.use_private_key(asio::buffer(pki().server.keyPem), asio::ssl::context::pem);
    return context;
  }();
  asio::ip::tcp::socket serverSocket{io};
  asio::ssl::stream<asio::ip::tcp::socket&> serverTls{serverSocket, serverContext};
  Stream stream{io.get_executor()};

  // False stands for a failed accept or a failed handshake. The test's coroutine then returns, and
  // the checks after the run report the missing data.
  asio::awaitable<bool> accept() {
    auto [accepted] = co_await acceptor.async_accept(serverSocket, kAsTuple);
    if (accepted) co_return false;
    auto [ec] = co_await serverTls.async_handshake(asio::ssl::stream_base::server, kAsTuple);
    co_return !ec;
  }

  // Bytes that came with the handshake are dropped, which loses nothing as long as the server side
  // sends no application data, as in the tests that use this pair.
  asio::awaitable<bool> connect() {
    co_await stream.Tcp().async_connect(acceptor.local_endpoint(), kAsTuple);
    asio::steady_timer deadline(io);
    deadline.expires_after(std::chrono::seconds(30));
    std::string early;
    auto failure = co_await clientHandshake(stream, *client.context, "localhost", deadline, early);
    co_return !failure;
  }

  // Blocks until both coroutines end, the io_context is stopped or a minute passes, so they may
  // capture the test's locals by reference. Inside this function, client is the coroutine and
  // hides the member that holds the TLS context.
  void run(std::function<asio::awaitable<void>()> server, std::function<asio::awaitable<void>()> client) {
    auto rethrow = [](const std::exception_ptr& e) {
      if (e) std::rethrow_exception(e);
    };
    asio::co_spawn(io, std::move(server), rethrow);
    asio::co_spawn(io, std::move(client), rethrow);
    io.run_for(std::chrono::seconds(60));
  }
};

// Makes test data whose position can be told: the values repeat every 256 bytes, and the sequence
// moves on by one every 4099. With seed 1, bytes 0 and 256 are both 1 but byte 4352 is 2.
// Different seeds keep two strings apart, so bytes of one cannot pass for the other's.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed + i / 4099) & 0xff);
  return bytes;
}

// Two writes in flight at once (the link's writer, and the engine answering something it read):
// each completes once its own bytes are on the socket, and the peer reads them in the order
// they were written, whichever drain wrote them.
TEST(StreamOverTlsWrites, TwoWritesInFlightLeaveInTheOrderTheyWereMade) {
  TlsPair pair;
  ASSERT_NE(pair.client.context, nullptr);
  // More than the socket buffers on both ends hold, so neither write can be done early.
  const std::string first = pattern(24 * 1024 * 1024, 1);
  const std::string second = pattern(5 * 1024 * 1024 + 3, 2);
  std::string received;
  int completed = 0;
  // Another timer that never expires and serves as a signal; the client cancels it once both
  // writes are under way.
  asio::steady_timer bothStarted(pair.io, asio::steady_timer::time_point::max());
  pair.run(
      [&]() -> asio::awaitable<void> {
        if (!(co_await pair.accept())) co_return;
        co_await bothStarted.async_wait(kAsTuple);  // reads only once both writes wait
        received.resize(first.size() + second.size());
        auto [ec, n] = co_await asio::async_read(pair.serverTls, asio::buffer(received), kAsTuple);
        received.resize(n);
        pair.serverSocket.close();
      },
      [&]() -> asio::awaitable<void> {
        if (!(co_await pair.connect())) co_return;
        // One write each, as the link makes them (a composed write of several would interleave).
        auto write = [&](const std::string& bytes) -> asio::awaitable<void> {
          auto [ec, n] = co_await pair.stream.async_write_some(asio::buffer(bytes), kAsTuple);
          if (!ec && n == bytes.size()) ++completed;
        };
        // The first write is spawned first and so reaches the stream first; that is the order the
        // peer has to see, and the expected text is joined accordingly.
        asio::co_spawn(pair.io, write(first), asio::detached);
        asio::co_spawn(pair.io, write(second), asio::detached);
        // Both started and neither can be done while nobody reads.
        asio::steady_timer settle(pair.io);
        settle.expires_after(std::chrono::milliseconds(100));
        co_await settle.async_wait(kAsTuple);
        // With nobody reading, a write that has completed by now would have reported bytes as sent
        // that are still in the stream.
        EXPECT_EQ(completed, 0);
        EXPECT_GT(pair.stream.Held(), 0u);
        bothStarted.cancel();
        std::array<char, 16> closing;
        // Waits for the server to close. Until then this coroutine's frame stays alive, and with
        // it the write lambda whose captures both spawned writes use.
        co_await pair.stream.async_read_some(asio::buffer(closing), kAsTuple);
      });
  EXPECT_EQ(completed, 2);
  ASSERT_EQ(received.size(), first.size() + second.size());
  const std::string expected = first + second;
  // Finds the first differing offset, which says more than a dump of 29 MiB. The size check before
  // it has to stop the test, because this form of mismatch takes the second range to be at least
  // as long as the first.
  const auto differ = std::mismatch(received.begin(), received.end(), expected.begin());
  EXPECT_EQ(differ.first, received.end()) << "first difference at byte " << (differ.first - received.begin());
}

// Records are filled across the boundaries of the buffers they are sealed from (a peer pays
// per record), only whole ones when asked, and the rest later as one short record: the peer
// reads every byte in order, one record per read.
TEST(StreamOverTlsWrites, RecordsAreFilledAcrossBufferBoundaries) {
  TlsPair pair;
  ASSERT_NE(pair.client.context, nullptr);
  // Three full records and a remainder of 1234 bytes, so the expected reads are three of kRecord
  // and one of 1234.
  const std::string bytes = pattern(3 * Stream::kRecord + 1234, 4);
  std::vector<std::size_t> records;
  std::string received;
  std::size_t firstSealed = 0;
  // Starts at 1 so that a client that gives up early cannot satisfy the later check for 0.
  std::size_t heldAhead = 0, heldAfter = 1;
  pair.run(
      [&]() -> asio::awaitable<void> {
        if (!(co_await pair.accept())) co_return;
        // Room for four records, so the buffer never limits a read. OpenSSL returns data from one
        // record at a time, which makes the size of each read the size of a record.
        std::vector<char> chunk(4 * Stream::kRecord);
        while (received.size() < bytes.size()) {
          auto [ec, n] = co_await pair.serverTls.async_read_some(asio::buffer(chunk), kAsTuple);
          if (ec) break;
          records.push_back(n);
          received.append(chunk.data(), n);
        }
        pair.serverSocket.close();
      },
      [&]() -> asio::awaitable<void> {
        if (!(co_await pair.connect())) co_return;
        // Odd pieces: 7 bytes, then 10,000, then the rest.
        const std::vector<asio::const_buffer> pieces{
            asio::buffer(bytes.data(), 7), asio::buffer(bytes.data() + 7, 10'000),
            asio::buffer(bytes.data() + 10'007, bytes.size() - 10'007)};
        asio::error_code ec;
        // Because more is to follow, only whole records are sealed: the pieces of 7 and 10,000
        // bytes are joined with the start of the third, and the last 1234 bytes are left to the
        // caller.
        firstSealed = pair.stream.TakeAhead(pieces, ec, /*more=*/true);
        if (ec) co_return;
        heldAhead = pair.stream.Held();
        const std::string rest = bytes.substr(firstSealed);
        // The remainder is split again, into 1000 and 234 bytes, and still has to arrive as a
        // single record.
        const std::vector<asio::const_buffer> tail{asio::buffer(rest.data(), 1000),
                                                   asio::buffer(rest.data() + 1000, rest.size() - 1000)};
        auto [writeEc, n] = co_await pair.stream.async_write_some(tail, kAsTuple);
        // The count covers the 1234 bytes offered in this call, although the write also sends the
        // three records that were waiting ahead of them.
        if (writeEc || n != rest.size()) co_return;
        heldAfter = pair.stream.Held();
        std::array<char, 16> closing;
        co_await pair.stream.async_read_some(asio::buffer(closing), kAsTuple);
      });
  EXPECT_EQ(firstSealed, 3 * Stream::kRecord);
  // What the stream holds is counted in the caller's bytes, until its records are written.
  EXPECT_EQ(heldAhead, 3 * Stream::kRecord);
  EXPECT_EQ(heldAfter, 0u);
  EXPECT_EQ(records, (std::vector<std::size_t>{Stream::kRecord, Stream::kRecord, Stream::kRecord, 1234}));
  ASSERT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
}

// A write to a peer that reads nothing ends when its caller gives up on it, as a socket write
// does: the camera's requests race a deadline this way.
TEST(StreamOverTlsWrites, AWriteToAPeerThatReadsNothingCanBeCancelled) {
  using namespace asio::experimental::awaitable_operators;
  TlsPair pair;
  ASSERT_NE(pair.client.context, nullptr);
  // 16 MiB is far more than an unread connection takes in, so the write cannot finish before the
  // deadline.
  const std::string bytes = pattern(16 * 1024 * 1024, 3);
  std::optional<std::size_t> winner;
  pair.run(
      [&]() -> asio::awaitable<void> {
        if (!(co_await pair.accept())) co_return;
        // Keeps the server's socket open without reading for much longer than the client's
        // deadline; a server that closed would end the write by itself and prove nothing.
        asio::steady_timer hold(pair.io);
        hold.expires_after(std::chrono::seconds(20));
        co_await hold.async_wait(kAsTuple);
      },
      [&]() -> asio::awaitable<void> {
        if (!(co_await pair.connect())) co_return;
        asio::steady_timer deadline(pair.io);
        deadline.expires_after(std::chrono::milliseconds(200));
        // The first operation to finish cancels the other, but the result comes only after both
        // have ended. A write that ignored the cancellation would leave this waiting and winner
        // empty, which is the failure reported below.
        auto result = co_await (asio::async_write(pair.stream, asio::buffer(bytes), kAsTuple) ||
                                deadline.async_wait(kAsTuple));
        winner = result.index();
        pair.stream.Close();
        pair.serverSocket.close();
        // The server's 20-second timer is still pending, and without the stop the run would last
        // until it expired.
        pair.io.stop();
      });
  ASSERT_TRUE(winner.has_value()) << "the write never ended: the deadline could not cancel it";
  // Index 0 would be the write and 1 is the deadline, following the order of the operands.
  EXPECT_EQ(*winner, 1u);
}

}  // namespace
}  // namespace vrqnd::net
