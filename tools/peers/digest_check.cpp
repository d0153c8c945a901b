/*
 * Plays the server's side of Digest and Basic authentication: it writes the WWW-Authenticate lines
 * and judges the credentials that come back. Both halves read the same digest settings, so a
 * change to what is offered needs a matching change in what is accepted. They share one current
 * nonce with its use count, the highest nc seen per nonce, and the set of retired nonces. When a
 * check reports an expired nonce, the new one is already in place, so challenge lines must be
 * built after the check, not before.
 */
#include "peers/digest_check.hpp"

#include <fmt/format.h>

#include "peers/text.hpp"
#include "peers/util.hpp"

namespace vrqnd::peers::detail {

// Reads name=value pairs into a map with lower-case names. For example, Realm="a\"b", nc=00000001
// gives realm a"b and nc 00000001. A missing '=', an empty name, an unclosed quote or a repeated
// name gives nullopt, while empty input gives an empty map.
std::optional<std::map<std::string, std::string>> parseDigestParams(std::string_view v) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
    // Lets a list end in commas or blanks; otherwise an empty name would be read and refused.
    if (i == v.size()) break;
    const std::size_t start = i;
    while (i < v.size() && v[i] != '=' && v[i] != ',' && v[i] != ' ') ++i;
    std::string name = toLowerAscii(v.substr(start, i - start));
    while (i < v.size() && v[i] == ' ') ++i;
    if (i == v.size() || v[i] != '=' || name.empty()) return std::nullopt;
    ++i;
    while (i < v.size() && v[i] == ' ') ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      for (++i;; ++i) {
        if (i == v.size()) return std::nullopt;
        if (v[i] == '"') break;
        // The character after a backslash is taken literally, so an escaped quote does not end the
        // value.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      ++i;
    } else {
      while (i < v.size() && v[i] != ',' && v[i] != ' ') value.push_back(v[i++]);
    }
    // Refuses a repeat instead of choosing one of the values; "NC" and "nc" count as the same
    // name.
    if (out.count(name)) return std::nullopt;
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

// A configured nonce holds only until the first renewal, which draws a random one. The opaque
// value stays the same for the life of the object.
DigestCheck::DigestCheck(const CameraOptions& o)
    : user_(o.user),
      password_(o.password),
      realm_(o.realm),
      digest_(o.digest),
      nonce_(o.nonce.empty() ? randomHex(16) : o.nonce),
      opaque_(o.digest.opaque.empty() ? randomHex(16) : o.digest.opaque) {}

std::string DigestCheck::hashHex(std::string_view text) const {
  return digest_.algorithm.starts_with("SHA-256") ? sha256Hex(text) : md5Hex(text);
}

// The old nonce is remembered before it is overwritten, so check can tell a client still using it
// from one with an unknown nonce. lastNc_ needs no reset because it is keyed by nonce.
void DigestCheck::renewNonce() {
  oldNonces_.insert(nonce_);
  nonce_ = randomHex(16);
  uses_ = 0;
}

// Renewing the nonce as well makes Digest credentials built on the old one fail at the nonce
// comparison, before any hash is computed.
void DigestCheck::changePassword(std::string password) {
  password_ = std::move(password);
  renewNonce();
}

std::string DigestCheck::challengeLines(bool stale) const {
  const std::string basic = fmt::format("WWW-Authenticate: Basic realm=\"{}\"\r\n", realm_);
  if (digest_.basicOnly) return basic;
  std::string digest = fmt::format("WWW-Authenticate: Digest realm=\"{}\", nonce=\"{}\"", realm_, nonce_);
  if (!digest_.algorithm.empty()) digest += ", algorithm=" + digest_.algorithm;
  if (digest_.qop) digest += ", qop=\"auth\"";
  digest += fmt::format(", opaque=\"{}\"", opaque_);
  if (stale) digest += ", stale=true";
  digest += "\r\n";
  return digest_.basicToo ? basic + digest : digest;
}

// Steps run in order and the first failure fills why, which the other results leave untouched. The
// nc record and the use count advance only after the response matched, so a refused request spends
// neither.
DigestCheck::Result DigestCheck::check(const std::optional<std::string>& header, std::string_view method,
                                       std::string_view requestUri, std::string& why) {
  if (!header) return Result::kMissing;
  auto invalid = [&](std::string_view what) {
    why = what;
    return Result::kInvalid;
  };
  const std::string_view value = *header;
  const auto space = value.find(' ');
  const std::string_view scheme = value.substr(0, space);
  // Without a space, npos + 1 would wrap to 0 and return the whole header as its own parameters.
  const std::string_view rest =
      space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
  if (equalsIgnoringCase(scheme, "Basic")) {
    if (!digest_.basicOnly) return invalid("Basic although Digest was offered");
    if (trimWhitespace(rest) != base64(user_ + ":" + password_)) return invalid("wrong Basic credentials");
    return Result::kValid;  // Basic has no nonce to expire
  }
  if (!equalsIgnoringCase(scheme, "Digest") || digest_.basicOnly) return invalid("scheme not offered");
  const auto p = parseDigestParams(rest);
  if (!p) return invalid("malformed Digest credentials");
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = p->find(name);
    return it == p->end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const auto username = get("username"), realm = get("realm"), nonce = get("nonce"), uri = get("uri"),
             response = get("response"), algorithm = get("algorithm"), qop = get("qop"), nc = get("nc"),
             cnonce = get("cnonce"), opaque = get("opaque");
  if (!username || !realm || !nonce || !uri || !response) return invalid("a required parameter is missing");
  if (*username != user_) return invalid("wrong username");
  if (*realm != realm_) return invalid("wrong realm");
  if (*uri != requestUri) return invalid("uri is not the request's");
  if (*nonce != nonce_)
    return invalid(oldNonces_.count(*nonce) ? "a nonce replaced after stale" : "unknown nonce");
  // Comparing optionals also refuses a missing opaque, since nullopt never equals a present value.
  if (opaque != std::optional<std::string>(opaque_)) return invalid("opaque not echoed");
  // Left out, the algorithm is MD5.
  if (!equalsIgnoringCase(algorithm.value_or("MD5"), digest_.algorithm.empty() ? "MD5" : digest_.algorithm)) {
    return invalid("algorithm differs from the challenge");
  }
  const bool sess = digest_.algorithm.ends_with("-sess");
  if (digest_.qop && qop != std::optional<std::string>("auth")) return invalid("qop is not auth");
  // Guards the two places below that dereference cnonce: the -sess form of ha1 and the response
  // with qop.
  if ((digest_.qop || sess) && (!cnonce || cnonce->empty())) return invalid("cnonce missing");
  std::string expected;
  std::string ha1 = hashHex(fmt::format("{}:{}:{}", user_, realm_, password_));
  if (sess) ha1 = hashHex(fmt::format("{}:{}:{}", ha1, nonce_, *cnonce));
  const std::string ha2 = hashHex(fmt::format("{}:{}", method, requestUri));
  if (digest_.qop) {
    if (!nc || nc->size() != 8 || nc->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return invalid("nc is not 8 hex digits");
    }
    // An unseen nonce starts at 0, so its first nc must be at least 1. After 0000000a, both
    // 0000000a and 00000009 are refused, but gaps are allowed.
    if (std::stoull(*nc, nullptr, 16) <= lastNc_[nonce_]) {
      why = fmt::format("nc not above {}", lastNc_[nonce_]);
      return Result::kInvalid;
    }
    expected = hashHex(fmt::format("{}:{}:{}:{}:auth:{}", ha1, nonce_, *nc, *cnonce, ha2));
  } else {
    if (qop || nc) return invalid("qop or nc without qop offered");
    expected = hashHex(fmt::format("{}:{}:{}", ha1, nonce_, ha2));
  }
  if (*response != expected) return invalid("wrong response");
  if (nc) lastNc_[nonce_] = std::stoull(*nc, nullptr, 16);
  // Comes after the response comparison, so only correct credentials can use up a nonce. With
  // nonceUses 3, three requests pass and the fourth gets kExpired; 0 means no limit.
  if (digest_.nonceUses && uses_ >= digest_.nonceUses) {
    renewNonce();
    return Result::kExpired;
  }
  ++uses_;
  return Result::kValid;
}

}  // namespace vrqnd::peers::detail
