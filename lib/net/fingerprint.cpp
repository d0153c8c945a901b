/*
 * Turns a written certificate fingerprint into 32 bytes and back into text. Parsing strips blanks
 * and an optional label, then reads the rest in one pass that counts digits and checks the colons,
 * and returns either the bytes or a reason in words.
 */
#include "net/fingerprint.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace vrqnd::net {

namespace {

// Gives 0 to 15, or -1 for any other character: 'b' and 'B' both give 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::variant<Fingerprint, std::string> parseFingerprint(std::string_view text) {
  text = trimSpaces(text);
  // Pasted straight from openssl's output: "sha256 Fingerprint=..." (OpenSSL 3), "SHA256 ..." before.
  if (const auto equals = text.find('='); equals != std::string_view::npos) {
    const std::string_view label = trimSpaces(text.substr(0, equals));
    if (!equalsIgnoringCase(label, "SHA256 Fingerprint")) {
      return std::string("only a SHA-256 fingerprint may stand before '=' (\"SHA256 Fingerprint=\")");
    }
    text = trimSpaces(text.substr(equals + 1));
  }
  if (text.empty()) return std::string("it is empty");
  // Settled before the loop so that the two styles cannot mix: in "AB:CDEF" the E follows a
  // complete pair without a colon and is refused.
  const bool colons = text.find(':') != std::string_view::npos;
  Fingerprint bytes{};
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      // Only between two pairs: "AB:CD", never "A:BCD", "AB::CD" or at either end.
      if (digits % 2 != 0 || digits == 0 || i + 1 == text.size() || text[i + 1] == ':') {
        return std::string("its colons must separate pairs of hex digits (AB:CD:...)");
      }
      continue;
    }
    const int value = hexValue(c);
    if (value < 0) {
      if (c == ' ' || c == '\t')
        return std::string("it holds a space: write the pairs with colons or nothing between them");
      return fmt::format(
          "'{}' is no hex digit",
          static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f ? '?' : c);
    }
    if (colons && digits % 2 == 0 && digits > 0 && text[i - 1] != ':') {
      return std::string("its colons must separate pairs of hex digits (AB:CD:...)");
    }
    // Digits past the 64th are counted but not stored: the array is not overrun, and the message
    // below can give the real count.
    if (digits < 2 * bytes.size()) {
      // The high digit comes first: for "AB" the byte becomes 10, then 10 * 16 + 11 = 171.
      bytes[digits / 2] = static_cast<std::uint8_t>(bytes[digits / 2] * 16 + value);
    }
    ++digits;
  }
  if (digits != 2 * bytes.size()) {
    return fmt::format("it has {} hex digits where a SHA-256 fingerprint has 64", digits);
  }
  return bytes;
}

std::string formatFingerprint(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Three characters a byte, one more than needed: 32 bytes make 64 digits and 31 colons.
  text.reserve(bytes.size() * 3);
  for (const std::uint8_t b : bytes) {
    if (!text.empty()) text += ':';
    text += fmt::format("{:02X}", b);
  }
  return text;
}

}  // namespace vrqnd::net
