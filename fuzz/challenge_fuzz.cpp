// A camera's answer to OPTIONS through the digest challenge parser. Never throws (an
// exception would end the fuzzer), and:
// - every challenge parseAuthChallenges returns has a token scheme and lower-case names;
// - parseChallenge gives the first Digest challenge with realm and nonce, else exactly what
//   the camera's one-line form `Digest realm="(.+?)",nonce="(.+?)"\r\n` (groups without a
//   line feed, leftmost match) gives, checked against a plain search of every candidate.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera/rtsp.hpp"

namespace {

using vrqnd::DigestChallenge;

void check(bool ok) {
  if (!ok) std::abort();
}

bool isLower(const std::string& s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

bool isToken(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Every start and every realm end, in order: the leftmost, shortest match. nonceEnd[i] is
// where the shortest nonce running from before i ends: the first "\"\r\n" at or after i with
// no line feed in between.
std::optional<DigestChallenge> oneLineByHand(std::string_view text) {
  constexpr std::string_view kStart = "Digest realm=\"";
  constexpr std::string_view kMiddle = "\",nonce=\"";
  constexpr std::string_view kEnd = "\"\r\n";
  constexpr std::size_t kNone = std::string_view::npos;
  std::vector<std::size_t> nonceEnd(text.size() + 1, kNone);
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] == '\n') continue;
    nonceEnd[i] = text.substr(i, kEnd.size()) == kEnd ? i : nonceEnd[i + 1];
  }
  for (std::size_t start = 0; start + kStart.size() <= text.size(); ++start) {
    if (text.substr(start, kStart.size()) != kStart) continue;
    const std::size_t realmBegin = start + kStart.size();
    for (std::size_t mid = realmBegin + 1; mid + kMiddle.size() <= text.size(); ++mid) {
      if (text[mid - 1] == '\n') break;  // the realm may not hold a line feed
      if (text.substr(mid, kMiddle.size()) != kMiddle) continue;
      const std::size_t nonceBegin = mid + kMiddle.size();
      if (nonceBegin >= text.size() || text[nonceBegin] == '\n') continue;
      const std::size_t end = nonceEnd[nonceBegin + 1];
      if (end == kNone) continue;
      return DigestChallenge{std::string(text.substr(realmBegin, mid - realmBegin)),
                             std::string(text.substr(nonceBegin, end - nonceBegin))};
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);

  std::optional<DigestChallenge> fromHeaders;
  for (const auto& c : vrqnd::parseAuthChallenges(answer)) {
    check(isToken(c.scheme));
    for (const auto& [name, value] : c.params) check(isToken(name) && isLower(name));
    if (!fromHeaders && equalsIgnoringCase(c.scheme, "digest") && c.Param("realm") && c.Param("nonce")) {
      fromHeaders = DigestChallenge{*c.Param("realm"), *c.Param("nonce")};
    }
  }
  const auto got = vrqnd::parseChallenge(answer);
  check(got == (fromHeaders ? fromHeaders : oneLineByHand(answer)));
  return 0;
}
