/*
 * Performs the client's side of a TLS handshake and turns what goes wrong into a line a person can
 * act on. A context is built from the configured files; a handshake then puts its name or
 * fingerprint check on its own SSL object, races a deadline and, under TLS 1.3, waits for the
 * server's verdict on the client certificate. OpenSSL's callbacks report back through an Observed
 * attached to the SSL object and through a shared record of the peer's certificate. An error is
 * first sorted into a kind, then completed with what the callbacks saw, and worded separately from
 * both steps.
 */
#include "net/tls.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "net/trust_store.hpp"

namespace vrqnd::net {

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;

// Reads a whole file; the reason in words when it cannot.
std::optional<std::string> readFile(const std::string& path, std::string& text) {
  // A returned string means failure, so `if (auto why = readFile(...))` at the callers is the
  // error path. An empty file counts as read; the PEM parser refuses it later.
  std::ifstream file(path, std::ios::binary);
  if (!file) return fmt::format("cannot read \"{}\": {}", path, std::strerror(errno));
  // Replaces what `text` held, which lets one buffer serve for the certificate and then the key.
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.bad()) return fmt::format("cannot read \"{}\": {}", path, std::strerror(errno));
  return std::nullopt;
}

// The names a and b give "a", "b" with the quotes; an empty list gives words that still fit after
// "is for".
std::string quoted(const std::vector<std::string>& names) {
  if (names.empty()) return "no name at all";
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += fmt::format("\"{}\"", name);
  }
  return text;
}

// Decides by parsing alone, without a lookup. Whatever does not parse is treated as a host name by
// clientHandshake.
bool isIpAddress(const std::string& name) {
  asio::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

// What the handshake learns beside its outcome, kept on the SSL object.
struct Observed {
  bool certificateRequested = false;
  bool accepted = false;  // a session ticket came: the server took the client's last flight
  // Set only while clientHandshake waits for the server's answer, and null otherwise; the timer
  // belongs to that coroutine.
  asio::steady_timer* verdict = nullptr;
};

// One slot number serves all SSL objects of the process. The static registers it on first use, and
// that initialisation is thread-safe.
int observedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Null for an SSL object with nothing attached, as before clientHandshake sets the slot and after
// it has cleared it; the callbacks therefore test the result.
Observed* observedOf(SSL* ssl) { return static_cast<Observed*>(SSL_get_ex_data(ssl, observedIndex())); }

// Called on a client when the server asks for a certificate; 1: go on with what is configured.
int onCertificateRequest(SSL* ssl, void*) {
  if (Observed* observed = observedOf(ssl)) observed->certificateRequested = true;
  return 1;
}

// Called when a TLS 1.3 session ticket arrives, which the server sends only once it has
// accepted the client's certificate. 0: the session is not kept.
int onSessionTicket(SSL* ssl, SSL_SESSION*) {
  if (Observed* observed = observedOf(ssl)) {
    observed->accepted = true;
    // Wakes clientHandshake, whose read handles the ticket internally and might otherwise go on
    // waiting for application data.
    if (observed->verdict != nullptr) observed->verdict->cancel();
  }
  return 0;
}

std::string alertText(int alert) { return SSL_alert_desc_string_long(alert); }

// The peer wants a client certificate it was not given, or refused the one it was.
std::string clientCertificateLine(const HandshakeFailure& failure, const HandshakeSetting& setting) {
  // The alert's text is added except for "certificate required", which would only repeat the
  // sentence. A plain close carries no alert and adds nothing either.
  const std::string why =
      failure.kind == HandshakeFailure::Kind::kAlert && failure.alert != SSL_AD_CERTIFICATE_REQUIRED
          ? fmt::format(" ({})", alertText(failure.alert))
          : std::string();
  // Three cases, in this order: no setting exists that could give a certificate, one exists but is
  // unset, or a certificate was given and refused.
  if (setting.certKeys.empty()) {
    return fmt::format("the {} requires a client certificate{}, and the bridge has none to offer it",
                       setting.peer, why);
  }
  if (!setting.clientCertificate) {
    return fmt::format("the {} requires a client certificate{}: set {}", setting.peer, why, setting.certKeys);
  }
  return fmt::format("the {} refused the client certificate in {}{}", setting.peer, setting.certKeys, why);
}

}  // namespace

// Builds the context in a local and hands it to the result as the last step, so that any earlier
// return leaves `made.context` null. The certificate is loaded before the key because the key is
// compared with the certificate already in the context.
TlsClientContext makeTlsClientContext(const TlsFiles& files) {
  TlsClientContext made;
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The peer is checked once, at the handshake.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Replaces OpenSSL's default, which asks for a passphrase on the terminal and would block a
  // program running unattended. A length of 0 means there is none.
  SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
  // On a client this mode makes a refused certificate end the handshake. It stays on for a pinned
  // peer too, since the pin is compared inside the verify callback that clientHandshake installs.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_cb(ctx, onCertificateRequest, nullptr);
  // Client caching must be on for OpenSSL to call onSessionTicket at all; without it `accepted`
  // would stay false and the wait in clientHandshake would often last until the deadline. The
  // second flag keeps the sessions out of the context's own store.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, onSessionTicket);

  // Moves `made` out, so the caller must return the result at once and not touch `made` again.
  auto fail = [&](std::string_view key, const std::string& why) {
    // OpenSSL's error queue belongs to the thread; entries left in it could be taken for the cause
    // of a later, unrelated failure.
    ERR_clear_error();
    made.error = fmt::format("{}: {}", key, why);
    return std::move(made);
  };
  asio::error_code ec;
  if (files.pinned) {
    made.trustedBy = "its pinned fingerprint";
  } else if (files.ca.empty()) {
    useSystemTrustStore(*context);
    made.trustedBy = "the system's trust store";
  } else {
    std::string pem;
    if (auto why = readFile(files.ca, pem)) return fail(files.caKey, *why);
    context->add_certificate_authority(asio::buffer(pem), ec);
    if (ec) return fail(files.caKey, fmt::format("no PEM certificate in \"{}\"", files.ca));
    made.trustedBy = fmt::format("{} (\"{}\")", files.caKey, files.ca);
  }
  // True when exactly one of the two is given. With a certificate but no key, the error is filed
  // under keyKey and says that certKey is set.
  if (files.cert.empty() != files.key.empty()) {
    const std::string_view missing = files.cert.empty() ? files.certKey : files.keyKey;
    const std::string_view given = files.cert.empty() ? files.keyKey : files.certKey;
    return fail(missing, fmt::format("empty while {} is set: give both or neither", given));
  }
  if (!files.cert.empty()) {
    std::string pem;
    if (auto why = readFile(files.cert, pem)) return fail(files.certKey, *why);
    context->use_certificate_chain(asio::buffer(pem), ec);
    if (ec) return fail(files.certKey, fmt::format("no PEM certificate in \"{}\"", files.cert));
    if (auto why = readFile(files.key, pem)) return fail(files.keyKey, *why);
    // The BIO reads from `pem` in place, without a copy, so `pem` must stay unchanged until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // An encrypted key is refused, never asked for on a terminal.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(
        bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    BIO_free(bio);
    // Not the key's bytes: nothing of it leaves this function.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (key == nullptr) {
      return fail(
          files.keyKey,
          fmt::format("no usable PEM private key in \"{}\" (an encrypted key is not supported)", files.key));
    }
    const bool matches = X509_check_private_key(SSL_CTX_get0_certificate(ctx), key) == 1;
    const bool taken = matches && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context holds its own reference once it has taken the key, so this one is released on
    // both outcomes.
    EVP_PKEY_free(key);
    if (!taken) {
      return fail(files.keyKey, fmt::format("the key in \"{}\" does not match the certificate in {} (\"{}\")",
                                            files.key, files.certKey, files.cert));
    }
    made.clientCertificate = true;
  }
  // Reading PEM data to its end can leave an entry in the queue even on success.
  ERR_clear_error();
  made.context = std::move(context);
  return made;
}

// Tests the ways a connection can close first, then unpacks an OpenSSL error to its reason code;
// what matches neither becomes kOther with the library's own text. The peer's names, its
// fingerprint and whether it asked for a certificate are not known here: clientHandshake adds
// them.
HandshakeFailure classifyHandshakeError(const asio::error_code& ec, long verifyResult) {
  HandshakeFailure failure;
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
      ec == asio::error::broken_pipe) {
    failure.kind = HandshakeFailure::Kind::kClosed;
    return failure;
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      failure.kind = HandshakeFailure::Kind::kCertificate;
      failure.verifyError = verifyResult;
      return failure;
    }
    // Plain text read as a TLS record header gives nonsense. A reply starting "HTTP/" has "TT"
    // where the version belongs, bytes 0x54 0x54 instead of a major version of 3, and "P/" as its
    // length, 0x502F = 20527.
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
        reason == SSL_R_HTTP_REQUEST || reason == SSL_R_HTTPS_PROXY_REQUEST ||
        reason == SSL_R_UNEXPECTED_RECORD || reason == SSL_R_UNKNOWN_PROTOCOL) {
      failure.kind = HandshakeFailure::Kind::kNotTls;
      return failure;
    }
    // OpenSSL reports a received alert as SSL_AD_REASON_OFFSET (1000) plus its code, which is one
    // byte: reason 1116 is alert 116, certificate required.
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      failure.kind = HandshakeFailure::Kind::kAlert;
      failure.alert = reason - SSL_AD_REASON_OFFSET;
      return failure;
    }
  }
  failure.kind = HandshakeFailure::Kind::kOther;
  failure.detail = ec.message();
  return failure;
}

namespace {

// A UTC calendar time as Unix seconds, on every platform and past 2038.
long long unixSeconds(const std::tm& t) {
  using namespace std::chrono;
  // std::tm counts years from 1900 and months from 0. For 2 January 1970, 01:00:00, that is year
  // 70, month 0, day 2: one day since the epoch, so 86400 + 3600 = 90000.
  const sys_days date = year{t.tm_year + 1900} / month{static_cast<unsigned>(t.tm_mon + 1)} /
                        day{static_cast<unsigned>(t.tm_mday)};
  return date.time_since_epoch().count() * 86400LL + t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
}

// A certificate's dates against this program's clock: X509_V_OK, or why not. OpenSSL reads the
// clock inside libcrypto, and where that library keeps a 32-bit time_t (Debian 12 on armv7) its
// reading fails after January 2038, when every certificate would look not yet valid; so a date
// it refuses is checked again here, with the program's own 64-bit time.
int validityNow(const X509* cert) {
  std::tm from{};
  std::tm until{};
  if (cert == nullptr || ASN1_TIME_to_tm(X509_get0_notBefore(cert), &from) != 1 ||
      ASN1_TIME_to_tm(X509_get0_notAfter(cert), &until) != 1) {
    // A missing certificate or an unreadable date counts as a refusal, not as a pass.
    return X509_V_ERR_CERT_NOT_YET_VALID;
  }
  const auto now = static_cast<long long>(std::time(nullptr));
  // Both comparisons are strict, so the first and the last second of the period still count as
  // valid.
  if (now < unixSeconds(from)) return X509_V_ERR_CERT_NOT_YET_VALID;
  if (now > unixSeconds(until)) return X509_V_ERR_CERT_HAS_EXPIRED;
  return X509_V_OK;
}

// Why the peer's certificate was refused.
std::string certificateLine(const HandshakeFailure& failure, const HandshakeSetting& setting) {
  const std::string names = quoted(failure.certificateNames);
  const std::string& expected = setting.expectedName;
  switch (failure.verifyError) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format(
          "the {}'s certificate is for {}, not for \"{}\": connect by one of those names, or set {}",
          setting.peer, names, expected, setting.nameKeys);
    // These differ in where the chain broke off, but come to the same for the reader: it did not
    // lead to a CA the bridge trusts.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return fmt::format("the {}'s certificate (for {}) is not trusted: no CA in {} vouches for it",
                         setting.peer, names, setting.trustedBy);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return fmt::format("the {}'s certificate (for {}) has expired", setting.peer, names);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return fmt::format("the {}'s certificate (for {}) is not valid yet: is this machine's clock right?",
                         setting.peer, names);
    default:
      return fmt::format("the {}'s certificate (for {}) is refused: {}", setting.peer, names,
                         X509_verify_cert_error_string(failure.verifyError));
  }
}

}  // namespace

std::string describeHandshakeFailure(const HandshakeFailure& failure, const HandshakeSetting& setting) {
  using Kind = HandshakeFailure::Kind;
  const std::string& expected = setting.expectedName;
  switch (failure.kind) {
    case Kind::kCertificate: {
      // Without a pin setting there is nowhere to put a fingerprint, so the line does not mention
      // one.
      if (setting.pinKey.empty()) return certificateLine(failure, setting);
      // clientHandshake sets this code when the fingerprint differs from the pin, so the advice is
      // about a replaced certificate and not about CAs or names.
      if (failure.verifyError == X509_V_ERR_APPLICATION_VERIFICATION) {
        return fmt::format(
            "the {}'s certificate (for {}) has the SHA-256 fingerprint {}, not the one {} gives: if the {}'s "
            "certificate was replaced, check the new one and set {} to it",
            setting.peer, quoted(failure.certificateNames), failure.fingerprint, setting.pinKey, setting.peer,
            setting.pinKey);
      }
      // What a person needs to check the certificate by other means, and to pin it.
      if (failure.fingerprint.empty()) return certificateLine(failure, setting);
      return fmt::format("{}; its SHA-256 fingerprint is {}: if that is the {}'s, set {} to it",
                         certificateLine(failure, setting), failure.fingerprint, setting.peer,
                         setting.pinKey);
    }
    case Kind::kTimeout:
      return fmt::format("no TLS handshake with the {} within {}s: does it speak TLS on this port?",
                         setting.peer, setting.limit.count());
    case Kind::kNotTls:
      return fmt::format("the {} does not speak TLS on this port: put a TLS terminator in front of it",
                         setting.peer);
    case Kind::kClosed:
      // A close gives no reason, so the wording follows what is known. A peer that had asked for a
      // certificate most likely hung up over it; otherwise the line names the certificate as a
      // possible cause only if one was sent or could be configured.
      if (failure.certificateRequested) return clientCertificateLine(failure, setting);
      if (setting.clientCertificate) {
        return fmt::format(
            "the {} closed the connection during the TLS handshake: it may not speak TLS, or refused the "
            "client "
            "certificate in {}",
            setting.peer, setting.certKeys);
      }
      if (setting.certKeys.empty()) {
        return fmt::format("the {} closed the connection during the TLS handshake: it may not speak TLS",
                           setting.peer);
      }
      return fmt::format(
          "the {} closed the connection during the TLS handshake: it may not speak TLS, or want a client "
          "certificate ({})",
          setting.peer, setting.certKeys);
    case Kind::kAlert:
      switch (failure.alert) {
        case SSL_AD_CERTIFICATE_REQUIRED:
        case SSL_AD_BAD_CERTIFICATE:
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
        case SSL_AD_CERTIFICATE_REVOKED:
        case SSL_AD_CERTIFICATE_EXPIRED:
        case SSL_AD_CERTIFICATE_UNKNOWN:
        case SSL_AD_UNKNOWN_CA:
        case SSL_AD_ACCESS_DENIED:
          // These alerts are a peer's judgement of the certificate shown to it, so on a client
          // they concern the client's own certificate.
          return clientCertificateLine(failure, setting);
        case SSL_AD_HANDSHAKE_FAILURE:
          // TLS 1.2's answer to a missing or refused client certificate, too.
          if (failure.certificateRequested) return clientCertificateLine(failure, setting);
          // With no certificate requested, a handshake failure points to versions or ciphers
          // instead.
          [[fallthrough]];
        case SSL_AD_PROTOCOL_VERSION:
        case SSL_AD_INSUFFICIENT_SECURITY:
          return fmt::format(
              "the {} and the bridge share no TLS version or cipher (the bridge speaks TLS 1.2 and "
              "later; the {} said: {})",
              setting.peer, setting.peer, alertText(failure.alert));
        case SSL_AD_UNRECOGNIZED_NAME:
          return fmt::format("the {} does not know the name \"{}\": set {}", setting.peer, expected,
                             setting.nameKeys);
        default:
          return fmt::format("the {} ended the TLS handshake: {}", setting.peer, alertText(failure.alert));
      }
    case Kind::kOther:
      break;
  }
  // Reached for kOther alone; the other kinds have returned above.
  return fmt::format("the TLS handshake with the {} failed: {}", setting.peer, failure.detail);
}

// Hashes the certificate's whole DER encoding, so a renewed certificate has a new fingerprint even
// if it keeps its key. On failure a fresh zero value is returned, not the buffer the digest may
// have been partly written to.
Fingerprint fingerprintOf(X509* certificate) {
  Fingerprint digest{};
  unsigned int length = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1 ||
      length != digest.size()) {
    return Fingerprint{};
  }
  return digest;
}

std::vector<std::string> certificateNames(X509* certificate) {
  std::vector<std::string> names;
  if (certificate == nullptr) return names;
  // A decoded copy that this function owns and frees below; null when the certificate has no such
  // extension, which the loop condition allows for.
  auto* entries =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; entries != nullptr && i < sk_GENERAL_NAME_num(entries); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(entries, i);
    if (entry->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = entry->d.dNSName;
      // Copied by its stated length, not up to a NUL, since an ASN.1 string may contain one.
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (entry->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
      const unsigned char* bytes = ASN1_STRING_get0_data(ip);
      // The length tells the family: 4 bytes for IPv4, 16 for IPv6. An entry of another length is
      // skipped.
      if (ASN1_STRING_length(ip) == 4) {
        names.push_back(asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string());
      } else if (ASN1_STRING_length(ip) == 16) {
        asio::ip::address_v6::bytes_type v6;
        std::memcpy(v6.data(), bytes, v6.size());
        names.push_back(asio::ip::address_v6(v6).to_string());
      }
    }
  }
  GENERAL_NAMES_free(entries);
  // Also the case when the extension exists but holds other kinds of entry, such as e-mail
  // addresses.
  if (names.empty()) {
    char common[256];
    const int length =
        X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common, sizeof common);
    // The length is -1 when there is no common name. The buffer has room for 255 characters and
    // the terminator.
    if (length > 0) names.emplace_back(common, static_cast<std::size_t>(length));
  }
  return names;
}

// Attaches the observer, sets the expected name, installs the verify callback, runs the handshake
// against `deadline`, and then, if the server asked for a certificate under TLS 1.3, reads until
// its verdict is known. `deadline` must already be running, as one timer bounds both waits.
// Failures come back as a value, with the certificate details filled in at the end.
asio::awaitable<std::optional<HandshakeFailure>> clientHandshake(Stream& stream, asio::ssl::context& context,
                                                                 const std::string& name,
                                                                 asio::steady_timer& deadline,
                                                                 std::string& early, const Fingerprint* pin) {
  Stream::TlsStream& tls = stream.UseTls(context);
  SSL* ssl = tls.native_handle();
  Observed observed;
  SSL_set_ex_data(ssl, observedIndex(), &observed);
  struct Detach {
    SSL* ssl;
    // `observed` lives in this coroutine's frame while the SSL object stays with the stream.
    // Clearing the slot on every way out, exceptions included, keeps a later ticket from writing
    // to a dead object.
    ~Detach() { SSL_set_ex_data(ssl, observedIndex(), nullptr); }
  } detach{ssl};

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIpAddress(name)) {
    // An IPv6 zone ("%eth0") is no part of the address a certificate names; an address that
    // cannot be set is checked as a name, which no certificate carries: never left unchecked.
    const std::string address = name.substr(0, name.find('%'));
    if (pin == nullptr && X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str()) != 1) {
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
  } else {
    if (pin == nullptr) {
      // A wildcard must be a whole label: "*.b.c" matches "a.b.c", but "a*.b.c" does not match
      // "ab.b.c".
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    // SNI carries host names and not IP literals, hence its place in this branch.
    SSL_set_tlsext_host_name(ssl, name.c_str());
  }
  // The certificate's names and fingerprint, for the line when it is refused.
  struct Seen {
    std::vector<std::string> names;
    std::string fingerprint;
  };
  // Shared with the verify callback, which remains installed on the stream after this coroutine
  // has ended and so must not refer to its locals. The pin is copied into the callback for the
  // same reason.
  auto seen = std::make_shared<Seen>();
  std::optional<Fingerprint> pinned;
  if (pin != nullptr) pinned = *pin;
  tls.set_verify_callback([seen, pinned](bool preverified, asio::ssl::verify_context& verify) {
    X509_STORE_CTX* store = verify.native_handle();
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    // OpenSSL can call this several times for one chain; the leaf is the same throughout, so the
    // first call's reading is kept.
    if (seen->fingerprint.empty() && leaf != nullptr) {
      seen->names = certificateNames(leaf);
      seen->fingerprint = formatFingerprint(fingerprintOf(leaf));
    }
    if (!pinned) {
      const int error = X509_STORE_CTX_get_error(store);
      // Only a refusal over dates is looked at again; any other result passes through unchanged,
      // so the second check cannot excuse an untrusted issuer or a wrong name.
      if (preverified || (error != X509_V_ERR_CERT_NOT_YET_VALID && error != X509_V_ERR_CERT_HAS_EXPIRED)) {
        return preverified;
      }
      const int now = validityNow(X509_STORE_CTX_get_current_cert(store));
      // Stores the second check's answer. X509_V_OK clears the date error so that verification
      // goes on; otherwise the reason, possibly a different one, reaches the failure through
      // SSL_get_verify_result.
      X509_STORE_CTX_set_error(store, now);
      return now == X509_V_OK;
    }
    // Pinned: the leaf alone decides, whoever issued it and whatever it is for.
    if (X509_STORE_CTX_get_error_depth(store) > 0) return true;
    const bool matches = fingerprintOf(X509_STORE_CTX_get_current_cert(store)) == *pinned;
    if (!matches) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return matches;
  });

  // The first to finish wins and the other is cancelled. as_tuple hands errors over as values: if
  // a failed handshake threw instead, || would not count it as finished and would wait for the
  // deadline.
  auto done = co_await (tls.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable)) ||
                        deadline.async_wait(as_tuple(use_awaitable)));
  std::optional<HandshakeFailure> failure;
  if (done.index() == 1) {
    failure = HandshakeFailure{.kind = HandshakeFailure::Kind::kTimeout};
  } else if (auto [ec] = std::get<0>(done); ec) {
    // The verify result carries the code that the callback above left in the store, so a wrong pin
    // arrives here as X509_V_ERR_APPLICATION_VERIFICATION.
    failure = classifyHandshakeError(ec, SSL_get_verify_result(ssl));
  } else if (pinned) {
    // Whatever path the check took, the certificate that came is the pinned one.
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (peer == nullptr || fingerprintOf(peer) != *pinned) {
      failure = HandshakeFailure{.kind = HandshakeFailure::Kind::kCertificate,
                                 .verifyError = X509_V_ERR_APPLICATION_VERIFICATION};
    }
  }
  // TLS 1.2 needs no such wait, as the server checks the client's certificate before it finishes
  // its own side. The request alone counts, even with no certificate configured, because the
  // server may refuse the lack of one.
  if (!failure && observed.certificateRequested && SSL_version(ssl) >= TLS1_3_VERSION && !observed.accepted) {
    // TLS 1.3 ends the client's handshake before the server has looked at its certificate:
    // the server's answer is a session ticket (accepted), an alert (refused), or data.
    asio::steady_timer verdict(stream.get_executor(), asio::steady_timer::time_point::max());
    observed.verdict = &verdict;
    std::array<char, 1024> first;
    auto read = co_await (stream.async_read_some(asio::buffer(first), as_tuple(use_awaitable)) ||
                          verdict.async_wait(as_tuple(use_awaitable)) ||
                          deadline.async_wait(as_tuple(use_awaitable)));
    // Must be cleared before `verdict` goes out of scope at the end of this block, while
    // `observed` is still attached.
    observed.verdict = nullptr;
    if (read.index() == 0) {
      auto [ec, n] = std::get<0>(read);
      // A refusal shows up as a failed read: alert 116, for instance, is classified as kAlert and
      // worded as a missing client certificate.
      if (ec) {
        failure = classifyHandshakeError(ec, SSL_get_verify_result(ssl));
      } else {
        // These bytes are already off the stream, so the caller must consume `early` before it
        // reads on. Their arrival counts as acceptance.
        early.append(first.data(), n);
      }
    }
    // A server that sends no ticket and nothing else is taken at its word once the limit is up.
  }
  // Added for all kinds of failure, since classifyHandshakeError sees only the error code. Names
  // and fingerprint stay empty if the peer's certificate was not seen.
  if (failure) {
    failure->certificateNames = seen->names;
    failure->fingerprint = seen->fingerprint;
    failure->certificateRequested = observed.certificateRequested;
  }
  co_return failure;
}

}  // namespace vrqnd::net
