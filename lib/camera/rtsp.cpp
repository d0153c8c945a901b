#include "camera/rtsp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>

namespace vrqnd {

namespace {

constexpr std::string_view kUserAgent = "User-Agent: Corvik.VR-PX\r\n";

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken68Char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~+/").find(c) != std::string_view::npos;
}

// RFC 7235 challenge list: challenges separated by commas, each a scheme followed by
// auth-params (token BWS "=" BWS token / quoted-string) or a token68.
class ChallengeParser {
 public:
  explicit ChallengeParser(std::string_view v) : v_(v) {}

  // Appends the challenges that parse; stops at the first syntax error and drops the
  // challenge it was in.
  void parseInto(std::vector<AuthChallenge>& out) {
    // The challenge being read is held back here and appended only when the next scheme or the end
    // of the text shows that it is complete.
    std::optional<AuthChallenge> current;
    for (;;) {
      skipSeparators();
      if (atEnd()) break;
      const std::string_view name = token();
      // An empty name means a character that cannot start a token, such as a stray quote; the loop
      // could not move past it.
      if (name.empty()) return;
      const std::size_t afterName = i_;
      skipSpace();
      // After a comma, a name is either one more parameter or a new scheme, and only "=" with a
      // value behind it tells them apart. In `Digest realm="a", nonce="b", Basic realm="c"`, nonce
      // is a parameter of Digest, while Basic, with no "=" after it, opens a second challenge.
      if (current && peek('=') && valueFollows()) {
        if (!param(name, *current)) return;
      } else {
        // Goes back to just behind the name, because the space skipped above is the sign that
        // parameters or a token68 follow the scheme.
        i_ = afterName;
        if (current) out.push_back(std::move(*current));
        current = AuthChallenge{std::string(name), {}};
        if (peek(' ') || peek('\t')) {
          skipSpace();
          const std::size_t start = i_;
          const std::string_view first = token();
          skipSpace();
          // `realm="x"` has a value after its "=", so it is a parameter; in `abc==` the "=" is
          // followed by another "=", so it is padding.
          if (!first.empty() && peek('=') && valueFollows()) {
            if (!param(first, *current)) return;
          } else {
            // Reads again from the start, since token() stops at "/", which a token68 may contain:
            // for `ab/cd==` it returned only `ab`.
            i_ = start;
            if (!token68()) return;
          }
        }
      }
      skipSpace();
      if (!atEnd() && !peek(',')) return;
    }
    if (current) out.push_back(std::move(*current));
  }

 private:
  std::string_view v_;
  std::size_t i_ = 0;

  bool atEnd() const { return i_ >= v_.size(); }
  bool peek(char c) const { return i_ < v_.size() && v_[i_] == c; }
  void skipSpace() {
    while (peek(' ') || peek('\t')) ++i_;
  }
  void skipSeparators() {
    while (peek(' ') || peek('\t') || peek(',')) ++i_;
  }
  std::string_view token() {
    const std::size_t start = i_;
    while (i_ < v_.size() && isTokenChar(v_[i_])) ++i_;
    return v_.substr(start, i_ - start);
  }
  // At '=': is a token or quoted-string next (and not token68 padding)?
  bool valueFollows() const {
    std::size_t j = i_ + 1;
    while (j < v_.size() && (v_[j] == ' ' || v_[j] == '\t')) ++j;
    return j < v_.size() && (v_[j] == '"' || isTokenChar(v_[j]));
  }
  bool param(std::string_view name, AuthChallenge& into) {
    ++i_;  // '='
    skipSpace();
    std::string value;
    if (peek('"')) {
      ++i_;
      for (;;) {
        if (atEnd()) return false;
        const char c = v_[i_++];
        if (c == '"') break;
        // A backslash makes the next character literal, so `a\"b` yields `a"b` and does not end
        // the string.
        if (c == '\\') {
          if (atEnd()) return false;
          value.push_back(v_[i_++]);
        } else {
          value.push_back(c);
        }
      }
    } else {
      value = token();
    }
    into.params.emplace_back(toLowerAscii(name), std::move(value));
    return true;
  }
  bool token68() {
    const std::size_t start = i_;
    while (i_ < v_.size() && isToken68Char(v_[i_])) ++i_;
    if (i_ == start) return false;
    while (peek('=')) ++i_;
    return true;
  }
};

// The camera's own form: `Digest realm="(.+?)",nonce="(.+?)"\r\n`, leftmost match, each
// group the shortest run without a line feed that lets the rest match. Neither group may hold
// a line feed, so a match lies within one line and its nonce ends at the "\"\r\n" that ends
// the line. On a line, the first start decides: a later one has only fewer places to end its
// realm and the same end. So one pass over the text finds it, whatever the camera sent.
std::optional<DigestChallenge> matchOneLineChallenge(std::string_view text) {
  constexpr std::string_view kStart = "Digest realm=\"";
  constexpr std::string_view kMiddle = "\",nonce=\"";
  constexpr std::string_view kLineEnd = "\"\r";  // before the line feed
  for (std::size_t from = 0;;) {
    const auto start = text.find(kStart, from);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t realmBegin = start + kStart.size();
    const auto lineFeed = text.find('\n', realmBegin);
    // With no line feed behind this start, no later start can have one either, so the search is
    // over.
    if (lineFeed == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(realmBegin, lineFeed - realmBegin);
    if (line.ends_with(kLineEnd)) {
      const auto mid = line.find(kMiddle, 1);  // a realm of one character at least
      const std::size_t nonceEnd = line.size() - kLineEnd.size();
      // Strictly less demands a nonce of at least one character, and also rejects a line whose
      // final quote is the one that opens the nonce.
      if (mid != std::string_view::npos && mid + kMiddle.size() < nonceEnd) {
        const std::size_t nonceBegin = mid + kMiddle.size();
        return DigestChallenge{std::string(line.substr(0, mid)),
                               std::string(line.substr(nonceBegin, nonceEnd - nonceBegin))};
      }
    }
    from = lineFeed + 1;
  }
}

bool isSessionIdChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("$-_.+").find(c) != std::string_view::npos;
}

// Takes the whole string or nothing: "60s", an empty string and a number too large for 64 bits all
// give nullopt. A leading minus is accepted, so a caller that needs a positive number has to test
// for it.
std::optional<std::int64_t> parseDigits(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string buildRequest(const RequestFields& f) {
  std::string out = fmt::format("{} {} RTSP/1.0\r\n", f.method, f.uri);
  if (f.acceptSdp) out += "Accept: application/sdp\r\n";
  fmt::format_to(std::back_inserter(out), "CSeq: {}\r\n", f.seq);
  // This line and the extra headers are inserted unchanged, so each must bring its own CR LF or it
  // would run into the header after it.
  out += f.authorization;
  if (!f.session.empty()) fmt::format_to(std::back_inserter(out), "Session: {}\r\n", f.session);
  out += f.extra;
  out += kUserAgent;
  out += "\r\n";
  return out;
}

int responseStatus(std::string_view response) {
  // "RTSP/1.0 SP 3DIGIT SP reason"
  const auto space = response.find(' ');
  if (response.substr(0, 5) != "RTSP/" || space == std::string_view::npos) return 0;
  // In "RTSP/1.0 200 OK" the first space is at 8, so the three characters from 9 on are the code;
  // anything but a number there gives 0.
  const auto code = parseDigits(response.substr(space + 1, 3));
  return code ? static_cast<int>(*code) : 0;
}

std::string_view responseStatusLine(std::string_view response) {
  // Without a line feed, find returns npos and substr keeps the whole text.
  std::string_view line = response.substr(0, response.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

ResponseExtent measureResponse(std::string_view bytes, std::size_t headerLimit) {
  ResponseExtent extent;
  // The empty line is searched for only within the limit, so a header block that ends beyond it
  // counts as too large, however many bytes are there.
  const std::string_view window = bytes.substr(0, headerLimit);
  const auto crlf = window.find("\r\n\r\n");
  const auto lf = window.find("\n\n");
  std::size_t end = std::string_view::npos;
  if (crlf != std::string_view::npos) end = crlf + 4;
  // The earlier end wins. As npos is the largest value, the comparison also holds when no CR LF
  // form was found.
  if (lf != std::string_view::npos && lf + 2 < end) end = lf + 2;
  if (end == std::string_view::npos) {
    extent.state =
        bytes.size() >= headerLimit ? ResponseExtent::State::kTooLarge : ResponseExtent::State::kIncomplete;
    return extent;
  }
  // Set before the body is known to be complete, so a caller can see both lengths of an answer
  // that is still arriving.
  extent.headerLength = end;
  forEachHeader(bytes.substr(0, end), [&](std::string_view name, std::string_view value) {
    if (equalsIgnoringCase(name, "content-length")) {
      // Zero, negative or unreadable lengths are ignored and leave the body empty; if the header
      // is repeated, the last positive value counts.
      if (auto n = parseDigits(value); n && *n > 0) extent.bodyLength = static_cast<std::size_t>(*n);
    }
  });
  extent.state = bytes.size() >= end + extent.bodyLength ? ResponseExtent::State::kComplete
                                                         : ResponseExtent::State::kIncomplete;
  return extent;
}

AnswerPiece nextAnswerPiece(std::string_view bytes, std::size_t maxBody) {
  using Kind = AnswerPiece::Kind;
  if (bytes.empty()) return {};
  if (bytes.front() == '$') {
    if (bytes.size() < 4) return {};
    // The length is big-endian and excludes the four header bytes: 0x05 0xB4 is 1460, so the frame
    // takes 1464 bytes. The casts keep bytes above 0x7F from turning negative where char is
    // signed.
    const std::size_t length =
        4 + (std::size_t{static_cast<std::uint8_t>(bytes[2])} << 8 | static_cast<std::uint8_t>(bytes[3]));
    return bytes.size() < length ? AnswerPiece{} : AnswerPiece{Kind::kFrame, length};
  }
  const ResponseExtent extent = measureResponse(bytes);
  // The declared body length is checked before completeness, so an oversized answer is refused
  // once its headers are in, not after its body has been buffered.
  if (extent.state == ResponseExtent::State::kTooLarge || extent.bodyLength > maxBody)
    return {Kind::kTooLarge};
  if (extent.state == ResponseExtent::State::kComplete) {
    return {Kind::kAnswer, extent.headerLength + extent.bodyLength};
  }
  return {};
}

const std::string* AuthChallenge::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (equalsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

std::vector<AuthChallenge> parseAuthChallenges(std::string_view response) {
  std::vector<AuthChallenge> challenges;
  forEachHeader(response, [&](std::string_view name, std::string_view value) {
    if (equalsIgnoringCase(name, "www-authenticate")) ChallengeParser(value).parseInto(challenges);
  });
  return challenges;
}

std::optional<DigestChallenge> parseChallenge(std::string_view response) {
  for (const auto& c : parseAuthChallenges(response)) {
    if (!equalsIgnoringCase(c.scheme, "digest")) continue;
    const std::string* realm = c.Param("realm");
    const std::string* nonce = c.Param("nonce");
    if (realm != nullptr && nonce != nullptr) return DigestChallenge{*realm, *nonce};
  }
  return matchOneLineChallenge(response);
}

std::optional<SessionHeader> parseSession(std::string_view response) {
  std::optional<SessionHeader> found;
  forEachHeader(response, [&](std::string_view name, std::string_view value) {
    if (found || !equalsIgnoringCase(name, "session")) return;
    std::size_t n = 0;
    while (n < value.size() && isSessionIdChar(value[n])) ++n;
    // A value that starts with no id character leaves the result unset, so a later Session header
    // or the text search below can still supply it.
    if (n == 0) return;
    SessionHeader header{std::string(value.substr(0, n)), std::nullopt};
    // For `12345;timeout=60` the id is `12345`, and the piece after the semicolon splits at "="
    // into the name and 60. Other parameters are skipped.
    for (auto semi = value.find(';', n); semi != std::string_view::npos; semi = value.find(';', semi + 1)) {
      std::string_view p = value.substr(semi + 1);
      p = p.substr(0, p.find(';'));
      const auto eq = p.find('=');
      if (eq != std::string_view::npos && equalsIgnoringCase(trimWhitespace(p.substr(0, eq)), "timeout")) {
        // A repeated timeout replaces the earlier one, even with nothing if it is not a number.
        header.timeout = parseDigits(trimWhitespace(p.substr(eq + 1)));
      }
    }
    found = std::move(header);
  });
  if (found) return found;
  // The camera's own form: digits after "Session: " anywhere in the answer.
  constexpr std::string_view kSession = "Session: ";
  // Goes on one character past each hit that has no digit behind it, so `Session: abc` does not
  // hide a later `Session: 42`.
  for (auto at = response.find(kSession); at != std::string_view::npos;
       at = response.find(kSession, at + 1)) {
    std::size_t begin = at + kSession.size(), end = begin;
    while (end < response.size() && response[end] >= '0' && response[end] <= '9') ++end;
    if (end > begin) return SessionHeader{std::string(response.substr(begin, end - begin)), std::nullopt};
  }
  return std::nullopt;
}

std::optional<InterleavedChannels> parseInterleaved(std::string_view response) {
  std::optional<InterleavedChannels> found;
  bool seen = false;  // the first parameter decides, even when it is not a range
  forEachHeader(response, [&](std::string_view name, std::string_view value) {
    if (seen || !equalsIgnoringCase(name, "transport")) return;
    // transport-spec *("," transport-spec), each "protocol" *(";" parameter)
    for (std::size_t from = 0; from <= value.size() && !seen;) {
      const std::size_t semi = std::min(value.find(';', from), value.size());
      const std::size_t comma = std::min(value.find(',', from), value.size());
      const std::size_t end = std::min(semi, comma);
      const std::string_view p = value.substr(from, end - from);
      from = end + 1;
      const auto eq = p.find('=');
      if (eq == std::string_view::npos || !equalsIgnoringCase(trimWhitespace(p.substr(0, eq)), "interleaved"))
        continue;
      seen = true;
      const std::string_view range = trimWhitespace(p.substr(eq + 1));
      const auto dash = range.find('-');
      const auto first = parseDigits(range.substr(0, dash));
      // One channel alone is the RTP channel: its RTCP rides on the next, as RTP pairs them.
      auto last = dash == std::string_view::npos ? first : parseDigits(range.substr(dash + 1));
      if (dash == std::string_view::npos && last && *last < 255) ++*last;
      if (first && last && *first <= *last && *last <= 255) {
        found = InterleavedChannels{static_cast<std::uint8_t>(*first), static_cast<std::uint8_t>(*last)};
      }
    }
  });
  return found;
}

// Compares the exact text, so another 2xx status, another protocol version or a different reason
// phrase is not accepted.
bool playAccepted(std::string_view response) { return response.substr(0, 15) == "RTSP/1.0 200 OK"; }

}  // namespace vrqnd
