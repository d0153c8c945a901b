#pragma once

// The standards-conforming camera's side of HTTP authentication on one connection: the
// challenges it writes and the check of each Authorization against its request.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "peers/fake_camera.hpp"

namespace vrqnd::peers::detail {

// name=value pairs of a Digest credentials list, names in lower case, values unquoted;
// nothing if the list is malformed or names a parameter twice.
std::optional<std::map<std::string, std::string>> parseDigestParams(std::string_view list);

class DigestCheck {
 public:
  // kExpired: valid, but made with a nonce already used `nonceUses` times; a new nonce is in
  // place for the challenge that answers it.
  enum class Result { kMissing, kValid, kInvalid, kExpired };

  // Credentials and realm from `options`; `digest` says what is offered.
  explicit DigestCheck(const CameraOptions& options);

  // WWW-Authenticate lines, each with its CRLF.
  std::string challengeLines(bool stale) const;
  // A new nonce, as after a stale answer; the old one is then refused as replaced.
  void renewNonce();
  // Another password from now on, and a new nonce with it.
  void changePassword(std::string password);

  // Checks an Authorization header value (nothing: none sent) made for `method` and `uri`. On
  // kInvalid `why` says what is wrong. A valid nc becomes the floor for the next one.
  Result check(const std::optional<std::string>& authorization, std::string_view method, std::string_view uri,
               std::string& why);

 private:
  std::string hashHex(std::string_view text) const;

  std::string user_, password_, realm_;
  DigestOptions digest_;
  std::string nonce_, opaque_;
  std::set<std::string> oldNonces_;
  std::map<std::string, std::uint64_t> lastNc_;  // highest nc seen per nonce
  std::uint64_t uses_ = 0;                       // valid requests made with the current nonce
};

}  // namespace vrqnd::peers::detail
