#pragma once

// Answers to an RTSP camera's authentication challenges: HTTP Digest (MD5, SHA-256 and their
// -sess variants, with or without qop) and Basic. Pure functions, plus a small stateful
// Authenticator that a session keeps for its connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera/rtsp.hpp"

namespace vrqnd {

enum class DigestAlgorithm { kMd5, kMd5Sess, kSha256, kSha256Sess };

// The algorithm a Digest challenge names (none named: MD5); nothing for one we cannot compute.
std::optional<DigestAlgorithm> digestAlgorithm(const AuthChallenge& challenge);

// The qop we answer with: "auth" when offered, else "auth-int" when that alone is offered (our
// requests carry no body, so it costs nothing more); "" when the challenge offers no qop, which
// means the form without qop. Nothing when qop is offered but neither of those is in it.
std::optional<std::string> chooseQop(const AuthChallenge& challenge);

// Whether we can answer this challenge: Digest with realm, nonce, a known algorithm and a qop we
// speak; or Basic.
bool usableChallenge(const AuthChallenge& challenge);

// Which of a 401 answer's challenges to answer: the first usable Digest, else the first Basic;
// nothing when neither is there. Returns its index.
std::optional<std::size_t> chooseChallenge(const std::vector<AuthChallenge>& challenges);

// Everything the digest "response" value is computed from.
struct DigestInput {
  DigestAlgorithm algorithm = DigestAlgorithm::kMd5;
  std::string_view username, password, realm, nonce;
  std::string_view method, uri;
  std::string_view qop;     // "", "auth" or "auth-int"
  std::string_view nc;      // 8 hex digits; with qop only
  std::string_view cnonce;  // with qop, and for the -sess algorithms
};

// The lower-case hex "response" parameter.
std::string digestResponse(const DigestInput& in);

// What varies from one request to the next.
struct AuthRequest {
  std::string_view method, uri;
  std::string_view cnonce;       // used with qop and with the -sess algorithms
  std::uint32_t nonceCount = 1;  // 1 for the first request with this nonce, then 2, 3, ...
};

// The Authorization header value ("Digest username=..." or "Basic ...") answering `challenge`
// for one request; nothing when the challenge is not usable.
std::optional<std::string> authorizationValue(const AuthChallenge& challenge, std::string_view username,
                                              std::string_view password, const AuthRequest& request);

// The original dialect's login: the one digest response `auth`, computed for the challenge.
struct Credentials {
  std::string_view username, realm, nonce, auth;
};

// The Authorization line of the camera's own dialect: a response computed once, named with `uri`.
std::string digestAuthorizationLine(std::string_view uri, const Credentials& c);

// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);

// The credentials and the challenge in use on one connection, and the nonce count with it.
class Authenticator {
 public:
  enum class Outcome {
    kRetry,     // a challenge is in place: send the request again with Authorization()
    kRejected,  // the camera refused what we sent for this very challenge: the credentials are wrong
    kUnusable,  // no challenge we can answer
  };

  // `cnonceSource` makes a client nonce whenever a new server nonce is taken; by default 16
  // random bytes as hex.
  Authenticator(std::string username, std::string password, std::function<std::string()> cnonceSource = {});

  // Takes the challenges of a 401 answer. A new nonce restarts the nonce count; the same nonce
  // keeps counting, since the camera remembers the counts it has seen. A 401 to credentials we
  // sent means they were refused unless it says stale=true; a new nonce without it is still
  // given one try, as some cameras rotate nonces without saying so, but not twice in a row.
  Outcome Update(const std::vector<AuthChallenge>& challenges);

  // "Authorization: ...\r\n" for the request, or "" while no challenge has come (requests before
  // the first 401 go without). Each Digest answer counts one more use of the nonce.
  std::string Authorization(std::string_view method, std::string_view uri);

  bool HasChallenge() const { return challenge_.has_value(); }

 private:
  std::string username_, password_;
  std::function<std::string()> cnonceSource_;
  std::optional<AuthChallenge> challenge_;
  std::string cnonce_;
  std::uint32_t nonceCount_ = 0;   // uses of the current nonce so far
  std::uint32_t sinceUpdate_ = 0;  // Authorization values made since the last Update
  bool silentRotation_ = false;    // the last Update took a new nonce without stale=true
};

}  // namespace vrqnd
