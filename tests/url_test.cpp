#include "camera/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "camera/settings.hpp"

namespace vrqnd {
namespace {

struct ParseCase {
  const char* name;
  const char* url;
  // What it gives: either the parts, or (error set) the start of the error's text.
  const char* host = "";
  std::int64_t port = 0;
  const char* requestUri = "";
  std::optional<std::string> user{}, password{};
  const char* error = nullptr;
  bool secure = false;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, GivesThePartsOrTheError) {
  const ParseCase& c = GetParam();
  const auto parsed = parseCameraUrl(c.url);
  if (c.error != nullptr) {
    ASSERT_TRUE(std::holds_alternative<UrlError>(parsed)) << std::get<CameraUrl>(parsed).requestUri;
    EXPECT_EQ(std::get<UrlError>(parsed).text.rfind(c.error, 0), 0u) << std::get<UrlError>(parsed).text;
    return;
  }
  ASSERT_TRUE(std::holds_alternative<CameraUrl>(parsed)) << std::get<UrlError>(parsed).text;
  const CameraUrl expected{.secure = c.secure,
                           .host = c.host,
                           .port = c.port,
                           .requestUri = c.requestUri,
                           .user = c.user,
                           .password = c.password};
  EXPECT_EQ(std::get<CameraUrl>(parsed), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UrlParse,
    ::testing::Values(
        ParseCase{"dahua_main", "rtsp://10.0.0.21:554/cam/realmonitor?channel=1&subtype=0", "10.0.0.21", 554,
                  "rtsp://10.0.0.21:554/cam/realmonitor?channel=1&subtype=0"},
        ParseCase{"default_port_kept_out_of_the_uri", "rtsp://10.0.0.21/Streaming/Channels/101", "10.0.0.21",
                  554, "rtsp://10.0.0.21/Streaming/Channels/101"},
        ParseCase{"userinfo_taken_out", "rtsp://admin:12345@10.0.0.21/Streaming/Channels/101", "10.0.0.21",
                  554, "rtsp://10.0.0.21/Streaming/Channels/101", "admin", "12345"},
        ParseCase{"double_slash_kept", "rtsp://admin:pw@cam.local:554//h264Preview_01_main", "cam.local", 554,
                  "rtsp://cam.local:554//h264Preview_01_main", "admin", "pw"},
        ParseCase{"trailing_question_mark_and_credentials_in_path",
                  "rtsp://10.0.0.5/user=admin&password=&channel=1&stream=0.sdp?", "10.0.0.5", 554,
                  "rtsp://10.0.0.5/user=admin&password=&channel=1&stream=0.sdp?"},
        ParseCase{"query_chooses_the_stream", "rtsp://axis/axis-media/media.amp?resolution=640x360", "axis",
                  554, "rtsp://axis/axis-media/media.amp?resolution=640x360"},
        ParseCase{"percent_escapes_kept_in_the_uri", "rtsp://h:8554/live%20one/a%2Fb?x=%41", "h", 8554,
                  "rtsp://h:8554/live%20one/a%2Fb?x=%41"},
        ParseCase{"password_decoded", "rtsp://admin:p%40ss%3Aw%2Frd%201@h/s", "h", 554, "rtsp://h/s", "admin",
                  "p@ss:w/rd 1"},
        ParseCase{"user_decoded", "rtsp://us%65r%3a1:x@h/s", "h", 554, "rtsp://h/s", "user:1", "x"},
        ParseCase{"user_without_password", "rtsp://viewer@h/s", "h", 554, "rtsp://h/s", "viewer",
                  std::nullopt},
        ParseCase{"empty_password", "rtsp://viewer:@h/s", "h", 554, "rtsp://h/s", "viewer", ""},
        ParseCase{"unescaped_at_in_password_ends_at_the_last", "rtsp://admin:p@ss@h/s", "h", 554,
                  "rtsp://h/s", "admin", "p@ss"},
        ParseCase{"ipv6", "rtsp://[fe80::1]:8554/stream1", "fe80::1", 8554, "rtsp://[fe80::1]:8554/stream1"},
        ParseCase{"ipv6_default_port_and_login", "rtsp://a:b@[::1]/stream1", "::1", 554,
                  "rtsp://[::1]/stream1", "a", "b"},
        ParseCase{"ipv6_zone", "rtsp://[fe80::1%25eth0]:554/s", "fe80::1%eth0", 554,
                  "rtsp://[fe80::1%25eth0]:554/s"},
        ParseCase{"ipv4_mapped_ipv6", "rtsp://[::ffff:10.0.0.1]/s", "::ffff:10.0.0.1", 554,
                  "rtsp://[::ffff:10.0.0.1]/s"},
        ParseCase{"no_path", "rtsp://h:7447", "h", 7447, "rtsp://h:7447"},
        ParseCase{"query_without_path", "rtsp://h?x=1", "h", 554, "rtsp://h?x=1"},
        ParseCase{"scheme_in_capitals", "RTSP://h/s", "h", 554, "rtsp://h/s"},
        ParseCase{"highest_port", "rtsp://h:65535/s", "h", 65535, "rtsp://h:65535/s"},
        ParseCase{"rtsps_default_port", "rtsps://h/ALIAS?enableSrtp", "h", 322, "rtsps://h/ALIAS?enableSrtp",
                  std::nullopt, std::nullopt, nullptr, true},
        ParseCase{"rtsps_port", "rtsps://h:7441/ALIAS", "h", 7441, "rtsps://h:7441/ALIAS", std::nullopt,
                  std::nullopt, nullptr, true},
        ParseCase{.name = "no_scheme", .url = "10.0.0.21:554/stream1", .error = "no scheme"},
        ParseCase{.name = "no_scheme_with_login", .url = "admin:pw@10.0.0.21/stream1", .error = "no scheme"},
        ParseCase{.name = "empty_scheme", .url = "://h/s", .error = "no scheme"},
        ParseCase{.name = "wrong_scheme", .url = "http://h/s", .error = "the scheme is http://"},
        ParseCase{.name = "no_host", .url = "rtsp:///stream1", .error = "no host"},
        ParseCase{.name = "no_host_after_login", .url = "rtsp://admin:pw@:554/s", .error = "no host"},
        ParseCase{.name = "port_zero", .url = "rtsp://h:0/s", .error = "the port is outside 1-65535"},
        ParseCase{.name = "port_too_high", .url = "rtsp://h:65536/s", .error = "the port is outside 1-65535"},
        ParseCase{.name = "port_huge",
                  .url = "rtsp://h:99999999999999999999999/s",
                  .error = "the port is outside 1-65535"},
        ParseCase{.name = "port_not_a_number", .url = "rtsp://h:rtsp/s", .error = "the port is not a number"},
        ParseCase{.name = "port_negative", .url = "rtsp://h:-554/s", .error = "the port is not a number"},
        ParseCase{.name = "port_empty", .url = "rtsp://h:/s", .error = "the port is empty"},
        ParseCase{.name = "space", .url = "rtsp://h/my stream", .error = "it holds a space"},
        ParseCase{.name = "leading_space", .url = " rtsp://h/s", .error = "it holds a space"},
        ParseCase{.name = "tab", .url = "rtsp://h/s\t", .error = "it holds a control character"},
        ParseCase{.name = "line_feed",
                  .url = "rtsp://h/s\r\nX-Injected: 1",
                  .error = "it holds a control character"},
        ParseCase{.name = "delete", .url = "rtsp://h/s\x7f", .error = "it holds a control character"},
        ParseCase{
            .name = "non_ascii", .url = "rtsp://h/caf\xc3\xa9", .error = "it holds a byte outside ASCII"},
        ParseCase{.name = "unclosed_bracket",
                  .url = "rtsp://[fe80::1:554/s",
                  .error = "the IPv6 address's '[' is not closed"},
        ParseCase{
            .name = "not_ipv6_in_brackets", .url = "rtsp://[cam.local]/s", .error = "the text in brackets"},
        ParseCase{.name = "empty_brackets", .url = "rtsp://[]/s", .error = "the text in brackets"},
        ParseCase{.name = "text_after_bracket", .url = "rtsp://[::1]x/s", .error = "unexpected text after"},
        ParseCase{
            .name = "bad_zone", .url = "rtsp://[fe80::1%eth0]/s", .error = "the IPv6 address has a bad zone"},
        ParseCase{.name = "bracket_in_host", .url = "rtsp://h]/s", .error = "the host holds a character"},
        ParseCase{.name = "bad_escape_in_path",
                  .url = "rtsp://h/a%2/b",
                  .error = "a bad percent escape in the path"},
        ParseCase{
            .name = "bad_escape_at_end", .url = "rtsp://h/a%", .error = "a bad percent escape in the path"},
        ParseCase{.name = "bad_escape_in_query",
                  .url = "rtsp://h/a?x=%zz",
                  .error = "a bad percent escape in the path or query"},
        ParseCase{.name = "bad_escape_in_user",
                  .url = "rtsp://ad%g1:pw@h/s",
                  .error = "a bad percent escape in the user name"},
        ParseCase{.name = "bad_escape_in_password",
                  .url = "rtsp://admin:100%@h/s",
                  .error = "a bad percent escape in the password"},
        ParseCase{.name = "control_in_decoded_user",
                  .url = "rtsp://a%0D%0Ab:pw@h/s",
                  .error = "the user name holds a control character"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UrlParse, ErrorsNeverQuoteThePassword) {
  // Passwords that spill into the host or port when left unescaped, and bad escapes.
  for (const char* url :
       {"rtsp://admin:S3cr3t/x@h/s", "rtsp://admin:S3cr3t%@h/s", "rtsp://admin:S3cr3t:1@h:0/s",
        "http://admin:S3cr3t@h/s", "rtsp://admin:S3cr3t@[h/s"}) {
    const auto parsed = parseCameraUrl(url);
    if (const auto* bad = std::get_if<UrlError>(&parsed)) {
      EXPECT_EQ(bad->text.find("S3cr3t"), std::string::npos) << bad->text;
    }
    EXPECT_EQ(maskUrlPassword(url).find("S3cr3t"), std::string::npos) << maskUrlPassword(url);
  }
}

TEST(UrlMask, ReplacesThePasswordWhereverTheUrlShowsOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp://admin:12345@10.0.0.21/Streaming/Channels/101",
       "rtsp://admin:***@10.0.0.21/Streaming/Channels/101"},
      {"rtsp://admin@10.0.0.21/s", "rtsp://admin@10.0.0.21/s"},
      {"rtsp://10.0.0.21:554/s", "rtsp://10.0.0.21:554/s"},
      {"rtsp://[::1]:554/s", "rtsp://[::1]:554/s"},
      {"rtsp://a:p%40ss@[::1]:554/s", "rtsp://a:***@[::1]:554/s"},
      {"rtsp://a:p@ss/w@h/s", "rtsp://a:***@h/s"},
      {"admin:pw@h/s", "admin:***@h/s"},
      {"rtsp://h/user=admin&password=hunter2&channel=1&stream=0.sdp?",
       "rtsp://h/user=admin&password=***&channel=1&stream=0.sdp?"},
      {"rtsp://h/user=admin&PASSWORD=x", "rtsp://h/user=admin&PASSWORD=***"},
      {"rtsp://h/user=admin&password=&channel=1", "rtsp://h/user=admin&password=&channel=1"},
      {"rtsp://u:p@h/password=q", "rtsp://u:***@h/password=***"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(maskUrlPassword(url), shown) << url;
}

struct SettingsCase {
  const char* name;
  const char* url;
  CameraSettings expected;
  friend void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }
};

class UrlSettings : public ::testing::TestWithParam<SettingsCase> {};

// The configured login stands in for what the URL leaves out.
TEST_P(UrlSettings, FeedTheCameraSession) {
  const auto parsed = parseCameraUrl(GetParam().url);
  ASSERT_TRUE(std::holds_alternative<CameraUrl>(parsed));
  EXPECT_EQ(cameraSettings(std::get<CameraUrl>(parsed), 30, "config-user", "config-pw"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UrlSettings,
    ::testing::Values(
        SettingsCase{"without_userinfo",
                     "rtsp://10.0.0.21/Streaming/Channels/101",
                     {"10.0.0.21", 554, 30, "config-user", "config-pw", "rtsp://10.0.0.21:554",
                      "rtsp://10.0.0.21/Streaming/Channels/101"}},
        SettingsCase{"with_userinfo",
                     "rtsp://u:p%20w@h:8554//h264Preview_01_main",
                     {"h", 8554, 30, "u", "p w", "rtsp://h:8554", "rtsp://h:8554//h264Preview_01_main"}},
        SettingsCase{
            "user_only", "rtsp://u@h/s", {"h", 554, 30, "u", "config-pw", "rtsp://h:554", "rtsp://h/s"}},
        SettingsCase{"ipv6_zone",
                     "rtsp://[fe80::1%25eth0]:10554/udp/av0_0",
                     {"fe80::1%eth0", 10554, 30, "config-user", "config-pw", "rtsp://[fe80::1%25eth0]:10554",
                      "rtsp://[fe80::1%25eth0]:10554/udp/av0_0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The host and port form gives the same settings as before URLs existed.
TEST(UrlSettings, HostAndPortFormUnchanged) {
  const CameraSettings s = cameraSettings("192.168.1.201", 554, 60, "admin", "");
  EXPECT_EQ(s.biosUri, "rtsp://192.168.1.201:554");
  EXPECT_EQ(s.fullUri, "rtsp://192.168.1.201:554/cam/realmonitor?channel=1&subtype=0");
}

}  // namespace
}  // namespace vrqnd
