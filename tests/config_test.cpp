#include "config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrqnd {
namespace {

Config only(auto setter) {
  Config c;
  setter(c);
  return c;
}

struct Case {
  const char* name;
  const char* json;
  std::optional<Config> expected;  // nothing: a decode failure
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const Case kCases[] = {
    {"empty_object_is_all_zero", "{}", Config{}},
    {"null_is_all_zero", "null", Config{}},
    {"integer_field", R"({"server_port": 7000})", only([](Config& c) { c.ServerPort = 7000; })},
    {"key_ignoring_case", R"({"SERVER_PORT": 7000})", only([](Config& c) { c.ServerPort = 7000; })},
    {"unknown_key_ignored", R"({"server_port": 7000, "colour": "red", "nested": {"a": [1, 2.5]}})",
     only([](Config& c) { c.ServerPort = 7000; })},
    {"unknown_key_with_any_integer_ignored",
     R"({"server_port": 7000, "serial": 18446744073709551615, "nested": {"n": [18446744073709551615]}})",
     only([](Config& c) { c.ServerPort = 7000; })},
    {"later_duplicate_wins", R"({"server_port": 1, "server_port": 2})",
     only([](Config& c) { c.ServerPort = 2; })},
    {"later_spelling_wins", R"({"server_port": 1, "Server_Port": 2})",
     only([](Config& c) { c.ServerPort = 2; })},
    {"earlier_spelling_overwritten_again", R"({"SERVER_PORT": 2, "server_port": 1, "SERVER_PORT": 3})",
     only([](Config& c) { c.ServerPort = 3; })},
    {"null_leaves_field", R"({"server_port": 7000, "server_port": null, "camera_id": null})",
     only([](Config& c) { c.ServerPort = 7000; })},
    {"trailing_text_ignored", R"({"camera_id": "cam-7"} this is not JSON)",
     only([](Config& c) { c.CameraID = "cam-7"; })},
    {"negative_and_extremes", R"({"server_keep_alive": -5, "camera_keep_alive": 9223372036854775807})",
     only([](Config& c) {
       c.SKA = -5;
       c.CKA = 9223372036854775807;
     })},
    {"all_keys",
     R"({"server_keep_alive":1,"camera_keep_alive":2,"camera_id":"id","server_host":"s","server_port":3,
         "camera_host":"c","camera_port":4,"camera_user":"u","camera_password":"p\u00e9"})",
     Config{1, 2, "id", "s", 3, "c", 4, "u", "p\xc3\xa9"}},
    {"optional_keys",
     R"({"camera_url":"rtsp://h/p","server_tls":true,"server_tls_ca":"ca.pem","server_tls_name":"n",
         "server_tls_cert":"c.pem","server_tls_key":"k.pem","camera_tls_fingerprint":"AB:CD",
         "camera_tls_ca":"cam.pem","metrics_host":"0.0.0.0","metrics_port":9100})",
     only([](Config& c) {
       c.CameraURL = "rtsp://h/p";
       c.ServerTLS = true;
       c.ServerTLSCA = "ca.pem";
       c.ServerTLSName = "n";
       c.ServerTLSCert = "c.pem";
       c.ServerTLSKey = "k.pem";
       c.CameraTLSFingerprint = "AB:CD";
       c.CameraTLSCA = "cam.pem";
       c.MetricsHost = "0.0.0.0";
       c.MetricsPort = 9100;
     })},
    {"switch_false_and_null", R"({"server_tls": true, "Server_TLS": false, "server_tls": null})", Config{}},
    {"quoted_number", R"({"server_port": "6010"})", std::nullopt},
    {"number_for_switch", R"({"server_tls": 1})", std::nullopt},
    {"text_for_switch", R"({"server_tls": "true"})", std::nullopt},
    {"switch_for_text", R"({"camera_url": true})", std::nullopt},
    {"fraction", R"({"server_port": 7000.5})", std::nullopt},
    {"integral_fraction", R"({"server_port": 7000.0})", std::nullopt},
    {"exponent", R"({"server_port": 7e3})", std::nullopt},
    {"too_large", R"({"server_port": 9223372036854775808})", std::nullopt},
    {"far_too_large", R"({"server_port": 99999999999999999999999})", std::nullopt},
    {"too_small", R"({"server_port": -9223372036854775809})", std::nullopt},
    {"boolean_for_integer", R"({"server_port": true})", std::nullopt},
    {"number_for_text", R"({"camera_id": 5})", std::nullopt},
    {"object_for_text", R"({"camera_id": {"a": 1}})", std::nullopt},
    {"array_for_integer", R"({"server_port": [1]})", std::nullopt},
    {"failure_after_good_keys", R"({"server_port": 7000, "camera_port": "x"})", std::nullopt},
    {"top_level_array", "[]", std::nullopt},
    {"top_level_number", "42", std::nullopt},
    {"top_level_string", R"("config")", std::nullopt},
    {"empty_input", "", std::nullopt},
    {"truncated", R"({"server_port": 70)", std::nullopt},
    {"not_json", "server_port=7000", std::nullopt},
};

class ConfigDecoding : public ::testing::TestWithParam<Case> {};

TEST_P(ConfigDecoding, DecodesAsTheFileFormatRequires) {
  const Case& c = GetParam();
  auto result = decodeConfig(c.json);
  if (c.expected) {
    ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<ConfigError>(result).text;
    EXPECT_EQ(std::get<Config>(result), *c.expected);
  } else {
    ASSERT_TRUE(std::holds_alternative<ConfigError>(result));
    EXPECT_FALSE(std::get<ConfigError>(result).text.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigDecoding, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigDefaults, AreTheBuiltInSettings) {
  const Config& d = defaultConfig();
  EXPECT_EQ(d, (Config{60, 60, "undefined-device", "192.168.1.6", 6010, "192.168.1.201", 554, "admin", ""}));
}

TEST(ConfigDecoding, ErrorTextNeverQuotesTheFile) {
  // The error goes to the log, and the file holds the camera password: a flaw in or just after
  // the password must not bring any of it along.
  const std::string flawed[] = {
      std::string(R"({"camera_password": "S3cr3t-Pa55word)") + "\t\"}",
      std::string(R"({"camera_password": "S3cr3t-Pa55word)") + "\n\"}",
      R"({"camera_password": "S3cr3t-Pa55word\q"})",
      R"({"camera_password": "S3cr3t-Pa55word\u12G4"})",
      std::string(R"({"camera_password": "S3cr3t-Pa55word)") + "\xff\"}",
      R"({"camera_password": "S3cr3t-Pa55word)",
      R"({"camera_password": "S3cr3t-Pa55word" "camera_user": "admin"})",
      R"({"camera_password": S3cr3t-Pa55word})",
  };
  for (const auto& text : flawed) {
    SCOPED_TRACE(text);
    auto result = decodeConfig(text);
    ASSERT_TRUE(std::holds_alternative<ConfigError>(result));
    const std::string& error = std::get<ConfigError>(result).text;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("S3cr3t"), std::string::npos) << error;
    EXPECT_EQ(error.find("Pa55"), std::string::npos) << error;
  }
}

TEST(ConfigDecoding, TellsWhichKeysTheFileHeld) {
  ConfigKeys keys;
  auto result = decodeConfig(
      R"({"Camera_Host": "h", "camera_pasword": "x", "camera_host": "g", "colour": {"camera_id": 1},
          "camera_pasword": "y", "server_tls": false})",
      &keys);
  ASSERT_TRUE(std::holds_alternative<Config>(result));
  EXPECT_EQ(keys.given, (std::vector<std::string_view>{"camera_host", "server_tls"}));
  // Keys inside a nested value are the value's, not the file's.
  EXPECT_EQ(keys.unknown, (std::vector<std::string>{"camera_pasword", "colour"}));
}

TEST(ConfigDecoding, EmptyInputReportsTheDecoderError) {
  auto result = decodeConfig("");
  ASSERT_TRUE(std::holds_alternative<ConfigError>(result));
  EXPECT_NE(std::get<ConfigError>(result).text.find("end of input"), std::string::npos)
      << std::get<ConfigError>(result).text;
}

}  // namespace
}  // namespace vrqnd
