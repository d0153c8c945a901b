#include "config/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "camera/camera_tls.hpp"
#include "net/tls.hpp"
#include "support/temp_dir.hpp"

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

// Every key of the schema sets its own field and no other, by its name as the table gives it.
TEST(ConfigSchema, EachKeyDecodesIntoItsOwnField) {
  std::set<std::string_view> names;
  for (const ConfigKey& key : configSchema()) {
    SCOPED_TRACE(std::string(key.name));
    EXPECT_TRUE(names.insert(key.name).second) << "named twice";
    EXPECT_FALSE(key.help.empty());
    Config expected;
    const std::string value = std::visit(
        [&](const auto& f) -> std::string {
          using Value = std::remove_cvref_t<decltype(expected.*(f.field))>;
          if constexpr (std::is_same_v<Value, bool>) {
            expected.*(f.field) = true;
            return "true";
          } else if constexpr (std::is_same_v<Value, std::int64_t>) {
            expected.*(f.field) = 4242;
            return "4242";
          } else {
            expected.*(f.field) = "value";
            return "\"value\"";
          }
        },
        key.field);
    ConfigKeys keys;
    const auto decoded = decodeConfig(fmt::format(R"({{"{}": {}}})", key.name, value), &keys);
    ASSERT_TRUE(std::holds_alternative<Config>(decoded)) << std::get<ConfigError>(decoded).text;
    EXPECT_EQ(std::get<Config>(decoded), expected);
    EXPECT_EQ(keys.given, std::vector<std::string_view>{key.name});
    std::visit([&](const auto& f) { EXPECT_EQ(keyName(f.field), key.name); }, key.field);
  }
  EXPECT_EQ(names.size(), 19u);
}

// The README's configuration tables name every key the bridge knows, and no other.
TEST(ConfigSchema, TheReadmeTablesNameEveryKeyAndNoOther) {
  std::ifstream readme(VRQND_SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme) << VRQND_SOURCE_DIR "/README.md";
  std::set<std::string> documented;
  bool inTable = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("| key |")) {
      inTable = true;
      continue;
    }
    if (!line.starts_with("|")) inTable = false;
    if (!inTable || line.starts_with("|---")) continue;
    // The first cell: one key or several, each in backticks.
    const std::string cell = line.substr(1, line.find('|', 1) - 1);
    for (auto open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
      const auto close = cell.find('`', open + 1);
      documented.insert(cell.substr(open + 1, close - open - 1));
      open = close + 1;
    }
  }
  std::set<std::string> known;
  for (const ConfigKey& key : configSchema()) known.emplace(key.name);
  EXPECT_EQ(documented, known);
}

TEST(ConfigSchema, DefaultsOfTheOptionalKeysAreOffOrEmpty) {
  Config optional = defaultConfig();
  // The nine keys every file names carry the built-in values; the rest stay off or empty.
  for (const ConfigKey& key : configSchema()) {
    if (!key.leftOut.empty()) {
      std::visit([&](const auto& f) { optional.*(f.field) = {}; }, key.field);
    }
  }
  EXPECT_EQ(optional, Config{});
}

TEST(UnknownKeys, BeyondTheFirstTwentyAreCountedOnceEach) {
  std::string text = "{";
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200'000; ++i) text += fmt::format(R"("k{}": {{"camera_id": 1}}, )", i);
  }
  text += R"("server_port": 1, "Server_Port": 2})";
  ConfigKeys keys;
  const auto decoded = decodeConfig(text, &keys);
  ASSERT_TRUE(std::holds_alternative<Config>(decoded)) << std::get<ConfigError>(decoded).text;
  EXPECT_EQ(std::get<Config>(decoded).ServerPort, 2);
  EXPECT_EQ(keys.given, std::vector<std::string_view>{"server_port"});
  ASSERT_EQ(keys.unknown.size(), kNamedUnknownKeys);
  EXPECT_EQ(keys.unknown.front(), "k0");
  EXPECT_EQ(keys.unknown.back(), "k19");
  EXPECT_EQ(keys.moreUnknown, 200'000 - kNamedUnknownKeys);
  const auto lines = unknownKeyLines(keys);
  ASSERT_EQ(lines.size(), kNamedUnknownKeys + 1);
  EXPECT_EQ(lines.back(), "config.json: 199980 more unknown keys ignored");
}

TEST(UnknownKeys, LinesForLongKeysAndTheCount) {
  struct Case {
    const char* name;
    ConfigKeys keys;
    std::vector<std::string> lines;
  };
  const std::string longKey = "camera_password" + std::string(100, 'x');
  const Case cases[] = {
      {"one more",
       {.unknown = {"colour"}, .moreUnknown = 1},
       {R"(config.json: unknown key "colour" ignored)", "config.json: 1 more unknown key ignored"}},
      {"64 bytes shown whole",
       {.unknown = {std::string(64, 'q')}},
       {fmt::format(R"(config.json: unknown key "{}" ignored)", std::string(64, 'q'))}},
      {"longer: its start and its length, no suggestion",
       {.unknown = {longKey}},
       {fmt::format(R"(config.json: unknown key "{}"... (115 bytes) ignored)", longKey.substr(0, 64))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unknownKeyLines(c.keys), c.lines);
  }
}

// Past 64 bytes no key is a misspelling; the comparison would cost memory in step with the key.
TEST(ClosestKey, NoneForKeysLongerThan64Bytes) {
  const std::string_view padded = "camera_passwordxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
  EXPECT_EQ(closestKey(padded.substr(0, 16)).value_or("(none)"), "camera_password");
  EXPECT_FALSE(closestKey(padded.substr(0, 64)).has_value());
  EXPECT_FALSE(closestKey(std::string(10'000'000, 'a')).has_value());
}

TEST(ReadConfigFile, TakesUpTo1MiBAndRefusesMore) {
  const testing::TempDir dir("vrqnd-config");
  const ConfigFile read = readConfigFile(dir.write("exact.json", std::string(kMaxConfigFile, ' ')).c_str());
  ASSERT_TRUE(read.text.has_value()) << read.error;
  EXPECT_EQ(read.text->size(), kMaxConfigFile);

  const ConfigFile refused =
      readConfigFile(dir.write("over.json", std::string(kMaxConfigFile + 1, ' ')).c_str());
  EXPECT_FALSE(refused.text.has_value());
  EXPECT_EQ(refused.error, "Json decode error:the file is too large: more than 1 MiB");
  EXPECT_EQ(loadConfig(refused).conf, defaultConfig());
  EXPECT_EQ(loadConfig(refused).failure, refused.error);
}

#ifndef _WIN32
// A file without end is not read to its end.
TEST(ReadConfigFile, StopsReadingPastTheLimit) {
  const ConfigFile endless = readConfigFile("/dev/zero");
  EXPECT_FALSE(endless.text.has_value());
  EXPECT_EQ(endless.error, "Json decode error:the file is too large: more than 1 MiB");
}
#endif

TEST(LoadConfig, TheFileRecordOrTheDefaultsAndWhy) {
  struct Case {
    const char* name;
    ConfigFile file;
    std::optional<Config> conf;  // nothing: the defaults
    std::string failure;
    std::vector<std::string> unknown;
  };
  Config port7000;
  port7000.ServerPort = 7000;
  const Case cases[] = {
      {"decoded", {.text = R"({"server_port": 7000, "colour": 1})"}, port7000, "", {"colour"}},
      {"not JSON", {.text = R"({"server_port": 7000, "colour": })"}, std::nullopt, "Json decode error:", {}},
      {"not opened",
       {.error = "File open error:No such file or directory"},
       std::nullopt,
       "File open error:No such file or directory",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadedConfig loaded = loadConfig(c.file);
    EXPECT_EQ(loaded.conf, c.conf.value_or(defaultConfig()));
    EXPECT_EQ(loaded.failure.substr(0, c.failure.size()), c.failure);
    EXPECT_EQ(loaded.failure.empty(), c.failure.empty()) << loaded.failure;
    EXPECT_EQ(loaded.keys.unknown, c.unknown);
  }
}

// Values that would break the camera's requests or the server's framing, and the metrics
// endpoint's, each refused with one line naming its key.
TEST(RefusedValues, EachNamesItsKey) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"the defaults", [](Config&) {}, {}},
      {"CR LF in camera_user",
       [](Config& c) { c.CameraUser = "admin\r\nX-Injected: yes"; },
       {R"(camera_user "admin\x0d\x0aX-Injected: yes": it holds a control character)"}},
      {"LF in camera_host",
       [](Config& c) { c.CameraHost = "10.0.0.2\nX: 1"; },
       {R"(camera_host "10.0.0.2\x0aX: 1": it holds a control character)"}},
      {"both",
       [](Config& c) { c.CameraHost = c.CameraUser = std::string("a\0b", 3); },
       {R"(camera_host "a\x00b": it holds a control character)",
        R"(camera_user "a\x00b": it holds a control character)"}},
      {"a long value shown by its start",
       [](Config& c) { c.CameraUser = std::string(100, 'u') + "\n"; },
       {fmt::format(R"(camera_user "{}"... (101 bytes): it holds a control character)",
                    std::string(64, 'u'))}},
      {"DEL",
       [](Config& c) { c.CameraUser = "ad\x7fmin"; },
       {R"(camera_user "ad\x7fmin": it holds a control character)"}},
      {"not ASCII is no control character", [](Config& c) { c.CameraUser = "J\xc3\xbcrgen"; }, {}},
      {"space and punctuation", [](Config& c) { c.CameraUser = "a b:\"c\"@d"; }, {}},
      {"the marker inside camera_id",
       [](Config& c) { c.CameraID = "a==END==b"; },
       {R"(camera_id "a==END==b": the server would take part of it for the "==END==" that ends its message)"}},
      {"camera_id that the marker completes",
       [](Config& c) { c.CameraID = "a==END"; },
       {R"(camera_id "a==END": the server would take part of it for the "==END==" that ends its message)"}},
      {"camera_id ending in one more '='",
       [](Config& c) { c.CameraID = "a==END="; },
       {R"(camera_id "a==END=": the server would take part of it for the "==END==" that ends its message)"}},
      {"camera_id that is the marker",
       [](Config& c) { c.CameraID = "==END=="; },
       {R"(camera_id "==END==": the server would take part of it for the "==END==" that ends its message)"}},
      {"camera_id with equals signs the marker does not complete",
       [](Config& c) { c.CameraID = "gate==north=="; },
       {}},
      {"camera_id ending in '='", [](Config& c) { c.CameraID = "a="; }, {}},
      {"camera_id ending in END==", [](Config& c) { c.CameraID = "END=="; }, {}},
      {"metrics_port out of range",
       [](Config& c) { c.MetricsPort = 70000; },
       {"metrics_port 70000 is not a TCP port"}},
      {"negative metrics_port beside a bad host",
       [](Config& c) {
         c.MetricsPort = -1;
         c.MetricsHost = "localhost";
       },
       {"metrics_port -1 is not a TCP port"}},
      {"metrics_host a name",
       [](Config& c) {
         c.MetricsPort = 9464;
         c.MetricsHost = "localhost";
       },
       {R"(metrics_host "localhost" is not an IP address)"}},
      {"metrics_host IPv6",
       [](Config& c) {
         c.MetricsPort = 9464;
         c.MetricsHost = "::";
       },
       {}},
      {"no metrics_port: its host unused", [](Config& c) { c.MetricsHost = "localhost"; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf = defaultConfig();
    c.set(conf);
    EXPECT_EQ(refusedValues(conf), c.lines);
  }
}

// Every control byte, one by one, in either key.
TEST(RefusedValues, EveryControlByte) {
  for (int byte = 0; byte < 0x80; ++byte) {
    const bool control = byte < 0x20 || byte == 0x7f;
    for (auto field : {&Config::CameraUser, &Config::CameraHost}) {
      SCOPED_TRACE(fmt::format("{} byte 0x{:02x}", keyName(field), byte));
      Config conf = defaultConfig();
      conf.*field = "ab" + std::string(1, static_cast<char>(byte)) + "c";
      EXPECT_EQ(refusedValues(conf).size(), control ? 1u : 0u);
    }
  }
}

// The server link's TLS files and lines under the server's keys, the camera's under its own.
TEST(TlsKeys, TheLinesNameTheKeysOfTheSchema) {
  Config conf = defaultConfig();
  conf.ServerTLSCA = "/nonexistent/ca.pem";
  const net::TlsClientContext made = net::makeTlsClientContext(serverTlsFiles(conf));
  EXPECT_EQ(made.error, R"(server_tls_ca: cannot read "/nonexistent/ca.pem": No such file or directory)");
  conf.ServerTLSCA.clear();
  conf.ServerTLSKey = "client.key";
  EXPECT_EQ(net::makeTlsClientContext(serverTlsFiles(conf)).error,
            "server_tls_cert: empty while server_tls_key is set: give both or neither");

  net::TlsClientContext systemStore;
  systemStore.trustedBy = "the system's trust store";
  const net::HandshakeSetting setting = serverTlsSetting(conf, systemStore);
  EXPECT_EQ(setting.expectedName, "192.168.1.6");
  EXPECT_EQ(setting.nameKeys, "server_tls_name (or server_host when it is empty)");
  EXPECT_EQ(setting.certKeys, "server_tls_cert and server_tls_key");
  EXPECT_EQ(setting.trustedBy, "the system's trust store");
  conf.ServerTLSName = "relay.example";
  EXPECT_EQ(serverTlsSetting(conf, systemStore).expectedName, "relay.example");

  const CameraTlsKeys camera = cameraTlsKeys();
  EXPECT_EQ(camera.ca, "camera_tls_ca");
  EXPECT_EQ(camera.pin, "camera_tls_fingerprint");
}
}  // namespace
}  // namespace vrqnd
