/*
 * Turns the challenges of a 401 answer into the Authorization line of the next request. One
 * challenge is chosen, Digest before Basic, its parameters are read, and the value is built from a
 * digest response or from base64 text. Authenticator holds what must last between requests: the
 * challenge in use, its cnonce and the counters. Update takes the challenges of each 401, and
 * Authorization is then called once for each request sent. That pairing matters, since Update
 * tells a refusal from a first challenge by how many values Authorization has made since the last
 * Update.
 */
#include "camera/auth.hpp"

#include <fmt/format.h>

#include <random>

#include "camera/hash.hpp"
#include "text.hpp"

namespace vrqnd {

namespace {

bool isDigest(const AuthChallenge& c) { return equalsIgnoringCase(c.scheme, "digest"); }
bool isBasic(const AuthChallenge& c) { return equalsIgnoringCase(c.scheme, "basic"); }

bool isSess(DigestAlgorithm a) { return a == DigestAlgorithm::kMd5Sess || a == DigestAlgorithm::kSha256Sess; }

// The -sess variants share their plain variant's hash and differ only in how digestResponse builds
// ha1. A new enumerator not named here would be hashed as MD5.
HashAlgorithm hashOf(DigestAlgorithm a) {
  return a == DigestAlgorithm::kSha256 || a == DigestAlgorithm::kSha256Sess ? HashAlgorithm::kSha256
                                                                            : HashAlgorithm::kMd5;
}

bool staleSaid(const AuthChallenge& c) {
  const std::string* stale = c.Param("stale");
  return stale != nullptr && equalsIgnoringCase(*stale, "true");
}

// A missing parameter and an empty one look the same in the result, so usableChallenge asks Param
// itself whether realm and nonce are there.
std::string_view paramOr(const AuthChallenge& c, std::string_view name) {
  const std::string* v = c.Param(name);
  return v != nullptr ? std::string_view(*v) : std::string_view();
}

// The value as a quoted-string: quotes and backslashes escaped, as the challenge parser undoes.
std::string quoted(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  out.push_back('"');
  for (char c : v) {
    // The backslash goes in front of the character it escapes: a"b comes out as "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// 8 lower-case hex digits, as the nc parameter carries it.
std::string formatNonceCount(std::uint32_t n) { return fmt::format("{:08x}", n); }

std::string randomCnonce() {
  // One engine per thread, seeded on that thread's first call, so no lock is needed.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Only the low byte of each draw is used, and it gives two digits: 0x3f becomes "3f", so 16
    // rounds make 32 characters.
    const auto byte = static_cast<unsigned>(engine() & 0xff);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

}  // namespace

std::optional<DigestAlgorithm> digestAlgorithm(const AuthChallenge& challenge) {
  const std::string* name = challenge.Param("algorithm");
  if (name == nullptr) return DigestAlgorithm::kMd5;
  if (equalsIgnoringCase(*name, "MD5")) return DigestAlgorithm::kMd5;
  if (equalsIgnoringCase(*name, "MD5-sess")) return DigestAlgorithm::kMd5Sess;
  if (equalsIgnoringCase(*name, "SHA-256")) return DigestAlgorithm::kSha256;
  if (equalsIgnoringCase(*name, "SHA-256-sess")) return DigestAlgorithm::kSha256Sess;
  // An unknown name does not fall back to MD5: usableChallenge then turns the challenge down, and
  // chooseChallenge goes on to the next one.
  return std::nullopt;
}

std::optional<std::string> chooseQop(const AuthChallenge& challenge) {
  const std::string* list = challenge.Param("qop");
  // An empty string is an answer here (the form without qop), while nullopt means no answer is
  // possible, so callers test has_value() and not emptiness.
  if (list == nullptr) return std::string();
  bool authInt = false;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = trimWhitespace(rest.substr(0, comma));
    if (equalsIgnoringCase(item, "auth")) return std::string("auth");
    // Only remembered, because "auth" may still follow: "auth-int, auth" gives "auth".
    if (equalsIgnoringCase(item, "auth-int")) authInt = true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (authInt) return std::string("auth-int");
  return std::nullopt;
}

// authorizationValue dereferences digestAlgorithm and chooseQop on the strength of this check, so
// both have to stay part of it.
bool usableChallenge(const AuthChallenge& challenge) {
  if (isBasic(challenge)) return true;
  return isDigest(challenge) && challenge.Param("realm") != nullptr && challenge.Param("nonce") != nullptr &&
         digestAlgorithm(challenge).has_value() && chooseQop(challenge).has_value();
}

std::optional<std::size_t> chooseChallenge(const std::vector<AuthChallenge>& challenges) {
  for (std::size_t i = 0; i < challenges.size(); ++i) {
    if (isDigest(challenges[i]) && usableChallenge(challenges[i])) return i;
  }
  // A second pass, so that the order in the answer cannot put Basic first: for Basic, then a
  // usable Digest, the result is 1.
  for (std::size_t i = 0; i < challenges.size(); ++i) {
    if (isBasic(challenges[i])) return i;
  }
  return std::nullopt;
}

std::string digestResponse(const DigestInput& in) {
  const HashAlgorithm h = hashOf(in.algorithm);
  std::string ha1 = hexDigest(h, fmt::format("{}:{}:{}", in.username, in.realm, in.password));
  // The hex text of the first hash, not its raw bytes, goes into the second one.
  if (isSess(in.algorithm)) ha1 = hexDigest(h, fmt::format("{}:{}:{}", ha1, in.nonce, in.cnonce));
  // Our requests carry no body: with auth-int the body's hash is that of nothing.
  const std::string ha2 = in.qop == "auth-int"
                              ? hexDigest(h, fmt::format("{}:{}:{}", in.method, in.uri, hexDigest(h, "")))
                              : hexDigest(h, fmt::format("{}:{}", in.method, in.uri));
  // Without qop, nc and cnonce stay out of this last hash, though a -sess algorithm has already
  // taken cnonce into ha1.
  if (in.qop.empty()) return hexDigest(h, fmt::format("{}:{}:{}", ha1, in.nonce, ha2));
  return hexDigest(h, fmt::format("{}:{}:{}:{}:{}:{}", ha1, in.nonce, in.nc, in.cnonce, in.qop, ha2));
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts through unsigned char keep a byte of 0x80 or more from being sign-extended over
    // its neighbours' bits. "Man" becomes "TWFu".
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t left = bytes.size() - i;
  // One or two bytes remain, and padding fills the group to four characters: "M" gives "TQ==",
  // "Ma" gives "TWE=".
  if (left > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> authorizationValue(const AuthChallenge& challenge, std::string_view username,
                                              std::string_view password, const AuthRequest& request) {
  if (!usableChallenge(challenge)) return std::nullopt;
  if (isBasic(challenge)) return "Basic " + base64Encode(fmt::format("{}:{}", username, password));

  const DigestAlgorithm algorithm = *digestAlgorithm(challenge);
  const std::string qop = *chooseQop(challenge);
  const std::string nc = formatNonceCount(request.nonceCount);
  const std::string_view realm = paramOr(challenge, "realm");
  const std::string_view nonce = paramOr(challenge, "nonce");
  const std::string response = digestResponse(
      {algorithm, username, password, realm, nonce, request.method, request.uri, qop, nc, request.cnonce});

  // Without qop or algorithm this is exactly the camera's original form.
  std::string out =
      fmt::format("Digest username={}, realm={}, nonce={}, uri={}, response=\"{}\"", quoted(username),
                  quoted(realm), quoted(nonce), quoted(request.uri), response);
  // The name goes back as the camera spelled it, and only if it gave one.
  if (const std::string* named = challenge.Param("algorithm")) out += fmt::format(", algorithm={}", *named);
  if (!qop.empty()) out += fmt::format(", qop={}, nc={}", qop, nc);
  // The camera needs the cnonce to compute the same response, so it is sent whenever
  // digestResponse used it, which includes a -sess algorithm without qop.
  if (!qop.empty() || isSess(algorithm)) out += fmt::format(", cnonce={}", quoted(request.cnonce));
  if (const std::string* opaque = challenge.Param("opaque"))
    out += fmt::format(", opaque={}", quoted(*opaque));
  return out;
}

Authenticator::Authenticator(std::string username, std::string password,
                             std::function<std::string()> cnonceSource)
    : username_(std::move(username)),
      password_(std::move(password)),
      cnonceSource_(cnonceSource ? std::move(cnonceSource) : std::function<std::string()>(randomCnonce)) {}

Authenticator::Outcome Authenticator::Update(const std::vector<AuthChallenge>& challenges) {
  const auto chosen = chooseChallenge(challenges);
  // Returns before any member changes, so a challenge already in place stays in use.
  if (!chosen) return Outcome::kUnusable;
  const AuthChallenge& next = challenges[*chosen];
  const bool sent = challenge_ && sinceUpdate_ > 0;
  // Both values are read before the resets below, as they describe the attempt that this 401
  // answers.
  const bool wasSilentRotation = silentRotation_;
  const bool justOneTry = sinceUpdate_ == 1;
  silentRotation_ = false;

  if (isBasic(next)) {
    // Basic has no nonce that could have expired, so another try would send the same value again.
    if (sent && isBasic(*challenge_)) return Outcome::kRejected;
    challenge_ = next;
    sinceUpdate_ = 0;
    return Outcome::kRetry;
  }

  const bool sameNonce =
      challenge_ && isDigest(*challenge_) && paramOr(*challenge_, "nonce") == paramOr(next, "nonce");
  if (sent) {
    // Our answer to this very nonce was refused: stale or not, trying it again cannot help.
    if (sameNonce) return Outcome::kRejected;
    if (!staleSaid(next)) {
      // The retry after an unannounced new nonce was refused as well.
      if (wasSilentRotation && justOneTry) return Outcome::kRejected;
      silentRotation_ = true;
    }
  }
  // A nonce already in place gets this far only if no value was made since the last Update; its
  // count and cnonce then carry on.
  if (!sameNonce) {
    nonceCount_ = 0;
    cnonce_ = cnonceSource_();
  }
  challenge_ = next;
  sinceUpdate_ = 0;
  return Outcome::kRetry;
}

std::string Authenticator::Authorization(std::string_view method, std::string_view uri) {
  if (!challenge_) return {};
  const bool digest = isDigest(*challenge_);
  // The count is passed as one more than the uses so far and stored only once a value exists: the
  // first request with a nonce carries nc 00000001.
  const auto value = authorizationValue(*challenge_, username_, password_,
                                        AuthRequest{method, uri, cnonce_, digest ? nonceCount_ + 1 : 0});
  if (!value) return {};
  if (digest) ++nonceCount_;
  // Counts Basic values too. A call whose line is never sent would make the next Update take its
  // 401 for a refusal.
  ++sinceUpdate_;
  return fmt::format("Authorization: {}\r\n", *value);
}

// Nothing is hashed here: c.auth goes in as it stands, whatever the uri. The line brings its own
// CRLF, as that of Authorization does.
std::string digestAuthorizationLine(std::string_view uri, const Credentials& c) {
  return fmt::format(
      "Authorization: Digest username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\", response=\"{}\"\r\n",
      c.username, c.realm, c.nonce, uri, c.auth);
}

}  // namespace vrqnd
