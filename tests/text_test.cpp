/*
 * Checks the text helpers against literal inputs: comparison and prefix test without regard to
 * case, lower-casing, and trimming. Characters outside the few that a helper handles have to come
 * through unchanged.
 */
#include "text.hpp"

#include <gtest/gtest.h>

namespace vrqnd {
namespace {

struct CompareCase {
  std::string_view a, b;
  bool equal, aStartsWithB;
};

const CompareCase kCompareCases[] = {
    {"Digest", "digest", true, true},
    {"CONTENT-BASE", "content-base", true, true},
    {"MD5-sess", "md5-SESS", true, true},
    {"", "", true, true},
    {"rtsp://cam/x", "RTSP://", false, true},
    {"rtsp", "rtsp://", false, false},
    {"basic", "basix", false, false},
    // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a' but are not letters.
    {"@", "`", false, false},
    {"[", "{", false, false},
};

TEST(Text, ComparesIgnoringAsciiCase) {
  for (const auto& c : kCompareCases) {
    EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // Equality has to hold in both orders; the prefix test has a direction, so it is checked one
    // way.
    EXPECT_EQ(equalsIgnoringCase(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    EXPECT_EQ(startsWithIgnoringCase(c.a, c.b), c.aStartsWithB) << c.a << " starts with " << c.b;
  }
}

TEST(Text, LowerCasesAsciiLettersOnly) {
  EXPECT_EQ(toLowerAscii("Nonce=\"AbC\" @[`{Z"), "nonce=\"abc\" @[`{z");
  // UTF-8 for an accented capital and small letter: bytes above 0x7F stay as they are, even where
  // Unicode has a lower case.
  EXPECT_EQ(toLowerAscii("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}

TEST(Text, TrimsSpacesAndTabsOnly) {
  // Carriage return and line feed are kept, so "x\r" comes back whole.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  x  ", "x"}, {"\tx y\t", "x y"}, {"", ""}, {" \t ", ""}, {"x\r", "x\r"}, {"\nx", "\nx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimWhitespace(in), out) << '"' << in << '"';
}

}  // namespace
}  // namespace vrqnd
