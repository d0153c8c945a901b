#pragma once

#include <asio.hpp>
#include <asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/fingerprint.hpp"
#include "net/stream.hpp"

namespace vrqnd::net {

// The files of one TLS client as configured, and the names of the settings that give them
// (which outlive the context), for the lines that say which one is wrong.
struct TlsFiles {
  std::string ca{};    // PEM CAs to trust; empty: the system's trust store
  std::string cert{};  // PEM client certificate (chain), with `key`; both or neither
  std::string key{};   // PEM private key, unencrypted
  std::string_view caKey{};
  std::string_view certKey{};
  std::string_view keyKey{};
  bool pinned = false;  // the peer is pinned by its fingerprint: no CA is loaded, `ca` is not read
};

// A client context that checks every peer's chain, speaks TLS 1.2 or later and presents the
// client certificate when one is given. Each file is read once, here. On failure `context` is
// null and `error` says which key names a bad file and why; no line holds key material.
struct TlsClientContext {
  std::unique_ptr<asio::ssl::context> context;
  std::string error;
  bool clientCertificate = false;
  std::string trustedBy;  // for a person: "server_tls_ca (ca.pem)" or "the system's trust store"
};
TlsClientContext makeTlsClientContext(const TlsFiles& files);

// Why a handshake failed, in the terms a person can act on.
struct HandshakeFailure {
  enum class Kind {
    kCertificate,  // the peer's certificate was refused: `verifyError`, `certificateNames`
    kTimeout,      // no handshake within the connect limit
    kClosed,       // the peer closed the connection during the handshake
    kNotTls,       // the peer answered with something that is not TLS
    kAlert,        // the peer ended the handshake with TLS alert `alert`
    kOther,        // anything else: `detail`
  };
  Kind kind = Kind::kOther;
  long verifyError = 0;                         // X509_V_ERR_*
  int alert = 0;                                // the TLS alert's description code
  std::vector<std::string> certificateNames{};  // the peer certificate's DNS and IP entries
  std::string detail{};
  bool certificateRequested = false;  // the peer asked for a client certificate
  std::string fingerprint{};          // of the peer's certificate, colon form; empty if none came
};

// The failure an error from a handshake (or from the first read after it, where TLS 1.3 tells
// a refused client certificate) stands for, given the peer check's result (X509_V_*).
HandshakeFailure classifyHandshakeError(const asio::error_code& ec, long verifyResult);

// What the line needs to know of the link besides the failure.
struct HandshakeSetting {
  std::string_view peer = "server";  // "the server's certificate"
  std::string expectedName{};        // checked against the certificate, sent as SNI
  std::string nameKeys{};            // the settings that give the expected name
  std::string trustedBy{};
  bool clientCertificate = false;
  std::string certKeys{};  // the settings that give a client certificate; empty: none can be given
  std::chrono::seconds limit{10};
  // Set: the peer may be pinned by its certificate's fingerprint under this key, and the line
  // for a refused certificate gives that fingerprint.
  std::string_view pinKey{};
};

// One line in plain words: what went wrong and what to change.
std::string describeHandshakeFailure(const HandshakeFailure& failure, const HandshakeSetting& setting);

// The fingerprint of `certificate`; all zero if it cannot be computed.
Fingerprint fingerprintOf(X509* certificate);

// The DNS and IP entries of a certificate's subjectAltName; its common name when it has none.
std::vector<std::string> certificateNames(X509* certificate);

// Runs the client handshake on `stream` (TLS with `context`, which must outlive it) before
// `deadline` expires, sending `name` as SNI when it is a host name and checking the
// certificate's chain and name (an IP address against its IP entries). When the server asked
// for a client certificate under TLS 1.3, also waits, within the same limit, for the server to
// accept it: a refusal arrives only after the handshake there. Bytes the server sent meanwhile
// are appended to `early`. With `pin`, the certificate must have that fingerprint instead, and
// its chain and name go unchecked (the name is still sent as SNI). Nothing on success, else why
// not.
asio::awaitable<std::optional<HandshakeFailure>> clientHandshake(Stream& stream, asio::ssl::context& context,
                                                                 const std::string& name,
                                                                 asio::steady_timer& deadline,
                                                                 std::string& early,
                                                                 const Fingerprint* pin = nullptr);

}  // namespace vrqnd::net
