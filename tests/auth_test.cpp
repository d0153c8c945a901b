#include "camera/auth.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "camera/rtsp.hpp"

namespace vrqnd {
namespace {

std::vector<AuthChallenge> challengesOf(std::string_view wwwAuthenticateLines) {
  return parseAuthChallenges("RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n" + std::string(wwwAuthenticateLines) +
                             "\r\n");
}

AuthChallenge only(std::string_view wwwAuthenticateLines) {
  auto all = challengesOf(wwwAuthenticateLines);
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? AuthChallenge{} : all.front();
}

// The two worked examples of the Digest documents, and the -sess and auth-int variants of the
// first, computed independently (Python hashlib).
constexpr std::string_view kUser = "Mufasa", kPass = "Circle of Life", kRealm = "http-auth@example.org",
                           kNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                           kCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
                           kOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";

struct ResponseCase {
  const char* name;
  DigestInput in;
  const char* expected;
};

const ResponseCase kResponses[] = {
    {"rfc7616_md5",
     {DigestAlgorithm::kMd5, kUser, kPass, kRealm, kNonce, "GET", "/dir/index.html", "auth", "00000001",
      kCnonce},
     "8ca523f5e9506fed4657c9700eebdbec"},
    {"rfc7616_sha256",
     {DigestAlgorithm::kSha256, kUser, kPass, kRealm, kNonce, "GET", "/dir/index.html", "auth", "00000001",
      kCnonce},
     "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    {"md5_sess",
     {DigestAlgorithm::kMd5Sess, kUser, kPass, kRealm, kNonce, "GET", "/dir/index.html", "auth", "00000001",
      kCnonce},
     "e783283f46242139c486a698fec7211d"},
    {"sha256_sess",
     {DigestAlgorithm::kSha256Sess, kUser, kPass, kRealm, kNonce, "GET", "/dir/index.html", "auth",
      "00000001", kCnonce},
     "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7"},
    {"md5_auth_int_empty_body",
     {DigestAlgorithm::kMd5, kUser, kPass, kRealm, kNonce, "GET", "/dir/index.html", "auth-int", "00000001",
      kCnonce},
     "8804a53d3640a40a4f73cea12c5ba451"},
    {"rfc2617_md5",
     {DigestAlgorithm::kMd5, "Mufasa", "Circle Of Life", "testrealm@host.com",
      "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html", "auth", "00000001", "0a4f113b"},
     "6629fae49393a05397450978507c4ef1"},
    {"rfc2617_second_use_of_the_nonce",
     {DigestAlgorithm::kMd5, "Mufasa", "Circle Of Life", "testrealm@host.com",
      "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html", "auth", "00000002", "0a4f113b"},
     "15b6bb427e3fecd23a43cb702ce447d5"},
    {"without_qop",
     {DigestAlgorithm::kMd5, "Mufasa", "CircleOfLife", "testrealm@host.com",
      "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html", "", "", ""},
     "1949323746fe6a43ef61f9606e7febea"},
    {"md5_sess_without_qop",
     {DigestAlgorithm::kMd5Sess, "Mufasa", "Circle Of Life", "testrealm@host.com",
      "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html", "", "", "0a4f113b"},
     "4726bc10c33fa6cb357eb27807b1cce8"},
};

TEST(DigestResponse, MatchesWorkedExamples) {
  for (const auto& c : kResponses) EXPECT_EQ(digestResponse(c.in), c.expected) << c.name;
}

TEST(AuthorizationValue, Rfc7616ExampleWholeValue) {
  const AuthChallenge challenge = only(
      "WWW-Authenticate: Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
  EXPECT_EQ(authorizationValue(challenge, kUser, kPass, {"GET", "/dir/index.html", kCnonce, 1}),
            "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
            "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
            "response=\"8ca523f5e9506fed4657c9700eebdbec\", algorithm=MD5, qop=auth, nc=00000001, "
            "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
}

TEST(AuthorizationValue, CarriesWhatTheChallengeAskedFor) {
  struct Case {
    const char* name;
    std::string challenge;
    AuthRequest request;
    std::string expected;
  } cases[] = {
      {"sha256_echoes_algorithm_as_written",
       "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\", algorithm=sha-256, qop=\"auth\"",
       {"DESCRIBE", "rtsp://127.0.0.1:8554/test", "0123456789abcdef", 1},
       "Digest username=\"admin\", realm=\"cam\", nonce=\"abc\", uri=\"rtsp://127.0.0.1:8554/test\", "
       "response=\"348c9eca28c3b0d8a8bc427fede2650ff7187412fe27a1049e18c62e726d5ef8\", algorithm=sha-256, "
       "qop=auth, nc=00000001, cnonce=\"0123456789abcdef\""},
      {"no_qop_no_algorithm_is_the_short_form",
       "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\"",
       {"DESCRIBE", "rtsp://127.0.0.1:8554/test", "unused", 7},
       "Digest username=\"admin\", realm=\"cam\", nonce=\"abc\", uri=\"rtsp://127.0.0.1:8554/test\", "
       "response=\"82d8fbff673f1c2e6f63e2945c4b0bc7\""},
      {"quotes_in_realm_are_escaped_again_and_hashed_plain",
       "WWW-Authenticate: Digest realm=\"a \\\"b\\\" \\\\c\", nonce=\"abc\"",
       {"DESCRIBE", "rtsp://127.0.0.1:8554/test", "", 1},
       "Digest username=\"admin\", realm=\"a \\\"b\\\" \\\\c\", nonce=\"abc\", "
       "uri=\"rtsp://127.0.0.1:8554/test\", "
       "response=\"53464c08e8fe0353b032bdfe36010e40\""},
      {"basic",
       "WWW-Authenticate: Basic realm=\"cam\"",
       {"DESCRIBE", "rtsp://h/x", "", 1},
       "Basic YWRtaW46c2VjcmV0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authorizationValue(only(c.challenge), "admin", "secret", c.request), c.expected) << c.name;
  }
}

TEST(AuthorizationValue, OriginalCameraFormIsByteForByteTheExistingLine) {
  // What the bridge sends today for `Digest realm="...",nonce="..."`, digest over the base URI.
  const std::string bios = "rtsp://192.0.2.10:554";
  const std::string realm = "Login to 4K06A2BPAG00000", nonce = "0d4a6f7e1b2c3d4e5f60718293a4b5c6";
  const std::string auth =
      digestResponse({DigestAlgorithm::kMd5, "admin", "secret", realm, nonce, "OPTIONS", bios, "", "", ""});
  const std::string existing = digestAuthorizationLine(bios, Credentials{"admin", realm, nonce, auth});

  Authenticator a("admin", "secret");
  ASSERT_EQ(
      a.Update(challengesOf("WWW-Authenticate: Digest realm=\"" + realm + "\",nonce=\"" + nonce + "\"")),
      Authenticator::Outcome::kRetry);
  EXPECT_EQ(a.Authorization("OPTIONS", bios), existing);
}

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64Encode(in), out) << in;
}

TEST(ChooseChallenge, PrefersTheFirstUsableDigestThenBasic) {
  struct Case {
    const char* name;
    std::string lines;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"digest_after_basic",
       "WWW-Authenticate: Basic realm=\"r\"\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"", 1},
      {"basic_and_digest_on_one_line", "WWW-Authenticate: Basic realm=\"r\", Digest realm=\"r\", nonce=\"n\"",
       1},
      {"first_usable_digest_in_order",
       "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256\r\n"
       "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256\r\n"
       "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=MD5",
       1},
      {"basic_when_no_digest_is_usable",
       "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256\r\nWWW-Authenticate: Basic "
       "realm=\"r\"",
       1},
      {"basic_alone", "WWW-Authenticate: Basic realm=\"r\"", 0},
      {"digest_without_nonce", "WWW-Authenticate: Digest realm=\"r\"", std::nullopt},
      {"digest_without_realm", "WWW-Authenticate: Digest nonce=\"n\"", std::nullopt},
      {"unknown_qop_only", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-conf\"",
       std::nullopt},
      {"unknown_scheme", "WWW-Authenticate: Negotiate abcd==", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseChallenge(challengesOf(c.lines)), c.expected) << c.name;
}

TEST(ChooseQop, AuthFromTheListElseAuthIntElseNone) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {", qop=\"auth\"", "auth"},
      {", qop=\"auth-int, auth\"", "auth"},
      {", qop=\"AUTH\"", "auth"},
      {", qop=\"auth-int\"", "auth-int"},
      {", qop=\"auth-conf\"", std::nullopt},
  };
  for (const auto& [qop, expected] : cases) {
    EXPECT_EQ(chooseQop(only("WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"" + qop)), expected) << qop;
  }
}

// A fixed sequence of client nonces, so the values can be checked.
std::function<std::string()> countingCnonces() {
  return [n = 0]() mutable { return "cnonce" + std::to_string(++n); };
}

std::string param(const std::string& line, const std::string& name) {
  const auto challenges = parseAuthChallenges(
      "RTSP/1.0 200 OK\r\nWWW-Authenticate: " + line.substr(std::string("Authorization: ").size()) + "\r\n");
  if (challenges.size() != 1) return "<unparsed>";
  const std::string* v = challenges.front().Param(name);
  return v ? *v : "<absent>";
}

const char* const kQopChallenge =
    "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\", algorithm=MD5, qop=\"auth\", opaque=\"op\"";

TEST(Authenticator, SendsNothingBeforeAChallenge) {
  Authenticator a("admin", "secret", countingCnonces());
  EXPECT_FALSE(a.HasChallenge());
  EXPECT_EQ(a.Authorization("DESCRIBE", "rtsp://h/x"), "");
}

TEST(Authenticator, EachRequestIsAnsweredForItsOwnMethodAndUriWithTheNextCount) {
  Authenticator a("admin", "secret", countingCnonces());
  ASSERT_EQ(a.Update(challengesOf(kQopChallenge)), Authenticator::Outcome::kRetry);
  const std::string describe = a.Authorization("DESCRIBE", "rtsp://h/x");
  const std::string setup = a.Authorization("SETUP", "rtsp://h/x/stream=0");
  ASSERT_TRUE(describe.starts_with("Authorization: Digest ") && describe.ends_with("\r\n"));
  EXPECT_EQ(param(describe, "nc"), "00000001");
  EXPECT_EQ(param(setup, "nc"), "00000002");
  EXPECT_EQ(param(setup, "uri"), "rtsp://h/x/stream=0");
  EXPECT_EQ(param(setup, "cnonce"), "cnonce1");
  EXPECT_EQ(param(setup, "opaque"), "op");
  EXPECT_EQ(param(setup, "response"),
            digestResponse({DigestAlgorithm::kMd5, "admin", "secret", "cam", "n1", "SETUP",
                            "rtsp://h/x/stream=0", "auth", "00000002", "cnonce1"}));
  // Two uses counted: the next request is the third.
  EXPECT_EQ(param(a.Authorization("OPTIONS", "rtsp://h/x"), "nc"), "00000003");
}

TEST(Authenticator, StaleNonceRestartsTheCountWithANewClientNonce) {
  Authenticator a("admin", "secret", countingCnonces());
  a.Update(challengesOf(kQopChallenge));
  a.Authorization("DESCRIBE", "rtsp://h/x");
  a.Authorization("OPTIONS", "rtsp://h/x");
  ASSERT_EQ(a.Update(challengesOf(
                "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n2\", qop=\"auth\", stale=TRUE")),
            Authenticator::Outcome::kRetry);
  const std::string next = a.Authorization("OPTIONS", "rtsp://h/x");
  EXPECT_EQ(param(next, "nonce"), "n2");
  EXPECT_EQ(param(next, "nc"), "00000001");
  EXPECT_EQ(param(next, "cnonce"), "cnonce2");
}

TEST(Authenticator, SameNonceAgainKeepsCountingUntilItWasUsed) {
  Authenticator a("admin", "secret", countingCnonces());
  a.Update(challengesOf(kQopChallenge));
  // A second 401 before anything was sent: nothing was refused yet.
  EXPECT_EQ(a.Update(challengesOf(kQopChallenge)), Authenticator::Outcome::kRetry);
  EXPECT_EQ(param(a.Authorization("DESCRIBE", "rtsp://h/x"), "nc"), "00000001");
  a.Authorization("SETUP", "rtsp://h/x/stream=0");
  // Same nonce after it was answered: the credentials are what the camera refuses.
  EXPECT_EQ(a.Update(challengesOf(kQopChallenge)), Authenticator::Outcome::kRejected);
}

TEST(Authenticator, OutcomesOfSuccessiveChallenges) {
  using O = Authenticator::Outcome;
  const std::string n1 = "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\"";
  const std::string n2 = "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n2\"";
  const std::string n3 = "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n3\"";
  const std::string n3stale = "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n3\", stale=true";
  const std::string basic = "WWW-Authenticate: Basic realm=\"cam\"";
  struct Step {
    std::string challenge;
    int requestsBefore;  // Authorization() calls since the previous step
    O expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"refused_at_once_with_the_same_nonce", {{n1, 0, O::kRetry}, {n1, 1, O::kRejected}}},
      {"new_nonce_unannounced_gets_one_more_try",
       {{n1, 0, O::kRetry}, {n2, 1, O::kRetry}, {n3, 1, O::kRejected}}},
      {"new_nonce_after_requests_went_through", {{n1, 0, O::kRetry}, {n2, 1, O::kRetry}, {n3, 3, O::kRetry}}},
      {"stale_is_always_retried", {{n1, 0, O::kRetry}, {n2, 1, O::kRetry}, {n3stale, 1, O::kRetry}}},
      {"basic_refused", {{basic, 0, O::kRetry}, {basic, 1, O::kRejected}}},
      {"nothing_usable", {{"WWW-Authenticate: Digest realm=\"cam\"", 0, O::kUnusable}}},
  };
  for (const auto& c : cases) {
    Authenticator a("admin", "secret", countingCnonces());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      for (int k = 0; k < c.steps[i].requestsBefore; ++k) a.Authorization("DESCRIBE", "rtsp://h/x");
      EXPECT_EQ(a.Update(challengesOf(c.steps[i].challenge)), c.steps[i].expected) << c.name << " step " << i;
    }
  }
}

TEST(Authenticator, BasicIsSentOnlyWhenNoDigestIsUsable) {
  Authenticator a("Aladdin", "open sesame");
  a.Update(challengesOf("WWW-Authenticate: Basic realm=\"cam\""));
  EXPECT_EQ(a.Authorization("DESCRIBE", "rtsp://h/x"),
            "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");

  Authenticator b("Aladdin", "open sesame");
  b.Update(challengesOf(
      "WWW-Authenticate: Basic realm=\"cam\"\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"n\""));
  EXPECT_TRUE(
      b.Authorization("DESCRIBE", "rtsp://h/x").starts_with("Authorization: Digest username=\"Aladdin\""));
}

}  // namespace
}  // namespace vrqnd
