#include "config/check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "camera/settings.hpp"
#include "ops/service_command.hpp"

namespace vrqnd {
namespace {

Config withUrl(std::string url) {
  Config c = defaultConfig();
  c.CameraURL = std::move(url);
  return c;
}

// An empty camera_url is no URL: the stream path and URIs of the host and port form.
TEST(CameraSettingsFor, WithoutUrlTheHostAndPortAsBefore) {
  const auto settings = cameraSettingsFor(withUrl(""));
  ASSERT_TRUE(std::holds_alternative<CameraSettings>(settings));
  EXPECT_EQ(std::get<CameraSettings>(settings), cameraSettings("192.168.1.201", 554, 60, "admin", ""));
  EXPECT_EQ(std::get<CameraSettings>(settings).fullUri,
            "rtsp://192.168.1.201:554/cam/realmonitor?channel=1&subtype=0");
}

TEST(CameraSettingsFor, UrlReplacesHostPortAndLogin) {
  Config c = withUrl("rtsp://viewer:p%40ss@10.0.0.9:8554/Streaming/Channels/102");
  c.CameraHost = "ignored";
  c.CameraPort = 1;
  const auto settings = cameraSettingsFor(c);
  ASSERT_TRUE(std::holds_alternative<CameraSettings>(settings));
  const auto& s = std::get<CameraSettings>(settings);
  EXPECT_EQ(s, (CameraSettings{"10.0.0.9", 8554, 60, "viewer", "p@ss", "rtsp://10.0.0.9:8554",
                               "rtsp://10.0.0.9:8554/Streaming/Channels/102"}));
}

TEST(CameraSettingsFor, BadUrlGivesOneLineWithoutThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp://admin:S3cr3t@10.0.0.21:0/s",
       R"(camera_url "rtsp://admin:***@10.0.0.21:0/s": the port is outside 1-65535)"},
      {"rtsps://admin:S3cr3t@10.0.0.21:0/s",
       R"(camera_url "rtsps://admin:***@10.0.0.21:0/s": the port is outside 1-65535)"},
      {"10.0.0.21/s", R"(camera_url "10.0.0.21/s": no scheme: it must begin with rtsp://)"},
      {"rtsp://h/a\nb", R"(camera_url "rtsp://h/a\x0ab": it holds a control character)"},
  };
  for (const auto& [url, line] : cases) {
    SCOPED_TRACE(url);
    const auto settings = cameraSettingsFor(withUrl(url));
    ASSERT_TRUE(std::holds_alternative<std::string>(settings));
    EXPECT_EQ(std::get<std::string>(settings), line);
  }
}

constexpr char kPinColons[] =
    "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F";

net::Fingerprint countingPin() {
  net::Fingerprint f{};
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i);
  return f;
}

// rtsps: TLS to the default port 322, the URIs as written; the pin, else the CA file, decides.
TEST(CameraSettingsFor, RtspsUrlTakesThePinOrElseTheCaFile) {
  struct Case {
    const char* name;
    std::string url, fingerprint, ca;
    bool tls;
    std::optional<net::Fingerprint> pin;
    std::string tlsCa;
  };
  const Case cases[] = {
      {"pinned, the CA file unused", "rtsps://10.0.0.9/live", kPinColons, "ca.pem", true, countingPin(), ""},
      {"CA file", "rtsps://10.0.0.9/live", "", "ca.pem", true, std::nullopt, "ca.pem"},
      {"system store", "rtsps://10.0.0.9/live", "", "", true, std::nullopt, ""},
      {"plain rtsp: the TLS keys unused", "rtsp://10.0.0.9/live", kPinColons, "ca.pem", false, std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    Config conf = withUrl(c.url);
    conf.CameraTLSFingerprint = c.fingerprint;
    conf.CameraTLSCA = c.ca;
    const auto settings = cameraSettingsFor(conf);
    ASSERT_TRUE(std::holds_alternative<CameraSettings>(settings)) << c.name;
    const auto& s = std::get<CameraSettings>(settings);
    EXPECT_EQ(s.tls, c.tls) << c.name;
    EXPECT_EQ(s.pin, c.pin) << c.name;
    EXPECT_EQ(s.tlsCa, c.tlsCa) << c.name;
  }
  const auto secure = std::get<CameraSettings>(cameraSettingsFor(withUrl("rtsps://u:p@cam.lan/a?b=1")));
  EXPECT_EQ(secure.port, 322);
  EXPECT_EQ(secure.biosUri, "rtsps://cam.lan:322");
  EXPECT_EQ(secure.fullUri, "rtsps://cam.lan/a?b=1");
}

// A pin that cannot be read is refused whatever the URL: it is a mistake either way.
TEST(CameraSettingsFor, MalformedPinGivesOneLineNamingTheKey) {
  for (const char* url : {"rtsps://10.0.0.9/live", "rtsp://10.0.0.9/live", ""}) {
    Config conf = withUrl(url);
    conf.CameraTLSFingerprint = "AB:CD";
    const auto settings = cameraSettingsFor(conf);
    ASSERT_TRUE(std::holds_alternative<std::string>(settings)) << url;
    EXPECT_EQ(std::get<std::string>(settings),
              R"(camera_tls_fingerprint "AB:CD": it has 4 hex digits where a SHA-256 fingerprint has 64)")
        << url;
  }
}

TEST(ClosestKey, NamesTheKeyAMisspellingMeant) {
  const std::pair<const char*, const char*> cases[] = {
      {"camera_pasword", "camera_password"},
      {"camera_passwrod", "camera_password"},
      {"server", nullptr},
      {"serverport", "server_port"},
      {"camera-url", "camera_url"},
      {"camera_ur", "camera_url"},
      {"CAMERA_HOSTS", "camera_host"},
      {"metric_port", "metrics_port"},
      {"colour", nullptr},
      {"", nullptr},
      {"password", nullptr},
  };
  for (const auto& [unknown, meant] : cases) {
    const auto found = closestKey(unknown);
    if (meant == nullptr) {
      EXPECT_FALSE(found.has_value()) << unknown << " -> " << *found;
    } else {
      EXPECT_EQ(found.value_or("(none)"), meant) << unknown;
    }
  }
}

TEST(UnknownKeyLines, OneLinePerKeyWithTheLikelyOne) {
  ConfigKeys keys;
  keys.unknown = {"camera_pasword", "colour", "bad\nkey"};
  EXPECT_EQ(unknownKeyLines(keys),
            (std::vector<std::string>{
                R"(config.json: unknown key "camera_pasword" ignored; did you mean "camera_password"?)",
                R"(config.json: unknown key "colour" ignored)",
                R"(config.json: unknown key "bad\x0akey" ignored)"}));
}

constexpr char kGood[] = R"({"server_keep_alive": 60, "camera_keep_alive": 60, "camera_id": "cam-1",
  "server_host": "127.0.0.1", "server_port": 6010, "camera_url": "rtsp://admin:S3cr3t@10.0.0.21/Streaming/Channels/101"})";

bool has(const CheckReport& r, std::string_view text) { return r.text.find(text) != std::string::npos; }

TEST(CheckConfig, GoodFileStartsAndShowsTheCameraWithoutThePassword) {
  const CheckReport r = checkConfig({.text = kGood});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(has(r, R"(camera_url             "rtsp://admin:***@10.0.0.21/Streaming/Channels/101")"))
      << r.text;
  EXPECT_TRUE(has(
      r,
      R"(Camera: "rtsp://10.0.0.21/Streaming/Channels/101" at "10.0.0.21" port 554, user "admin", password set)"))
      << r.text;
  EXPECT_TRUE(has(r, "config.json: the bridge would start with this file")) << r.text;
  // The URL stands in for the camera's host, port and login: none of them is missed.
  EXPECT_FALSE(has(r, "warning:")) << r.text;
  EXPECT_FALSE(has(r, "S3cr3t")) << r.text;
}

TEST(CheckConfig, MisspeltKeyIsNamedWithWhatItLeftEmpty) {
  const CheckReport r =
      checkConfig({.text = R"({"server_keep_alive": 60, "camera_keep_alive": 60, "camera_id": "c",
    "server_host": "127.0.0.1", "server_port": 6010, "camera_host": "10.0.0.2", "camera_port": 554,
    "camera_user": "admin", "camera_pasword": "S3cr3t"})"});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(has(r, R"(warning: unknown key "camera_pasword" ignored; did you mean "camera_password"?)"))
      << r.text;
  EXPECT_TRUE(has(r, "warning: camera_password is not in the file, so it is empty")) << r.text;
  EXPECT_FALSE(has(r, "S3cr3t")) << r.text;
}

TEST(CheckConfig, LeftOutKeysBecomeZeroOrEmpty) {
  const CheckReport r = checkConfig({.text = R"({"server_host": "127.0.0.1", "server_port": 6010})"});
  EXPECT_TRUE(r.ok) << r.text;
  for (const char* key : {"server_keep_alive", "camera_keep_alive", "camera_id", "camera_host", "camera_port",
                          "camera_user", "camera_password"}) {
    EXPECT_TRUE(has(r, std::string("warning: ") + key + " is not in the file")) << key << "\n" << r.text;
  }
  EXPECT_TRUE(has(r, "warning: the camera's host is empty")) << r.text;
  EXPECT_FALSE(has(r, "server_host is not in the file")) << r.text;
}

// What will check the camera's certificate, and TLS keys that would go unused.
TEST(CheckConfig, ShowsTheCamerasTlsAndTheKeysItDoesNotUse) {
  struct Case {
    const char* name;
    std::string members;  // beside the server's keys
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  const std::string pin = kPinColons;
  const Case cases[] = {
      {"pinned",
       R"("camera_url": "rtsps://10.0.0.9/live", "camera_tls_fingerprint": ")" + pin + R"(")",
       {R"(Camera: "rtsps://10.0.0.9/live" at "10.0.0.9" port 322)",
        "Camera TLS: its certificate must have the SHA-256 fingerprint " + pin +
            " (chain and name not checked)",
        R"(camera_tls_fingerprint ")" + pin + R"(")"},
       {"warning: camera_tls"}},
      {"system store",
       R"("camera_url": "rtsps://cam.lan:8322/live")",
       {R"(Camera TLS: its certificate must be vouched for by the system's trust store and be for "cam.lan")"},
       {"warning: camera_tls"}},
      {"pinned beside a CA file",
       R"("camera_url": "rtsps://10.0.0.9/live", "camera_tls_ca": "/nonexistent/ca.pem", )"
       R"("camera_tls_fingerprint": ")" +
           pin + R"(")",
       {"warning: camera_tls_ca is not used: camera_tls_fingerprint pins the camera's certificate"},
       {"error:"}},
      {"TLS keys without rtsps",
       R"("camera_url": "rtsp://10.0.0.9/live", "camera_tls_ca": "ca.pem", "camera_tls_fingerprint": ")" +
           pin + R"(")",
       {"warning: camera_tls_fingerprint is set, but the camera is not rtsps://: it is not used",
        "warning: camera_tls_ca is set, but the camera is not rtsps://: it is not used"},
       {"Camera TLS:"}},
  };
  for (const Case& c : cases) {
    const std::string text = R"({"server_host": "127.0.0.1", "server_port": 6010, )" + c.members + "}";
    const CheckReport r = checkConfig({.text = text});
    EXPECT_TRUE(r.ok) << c.name << "\n" << r.text;
    for (const auto& line : c.lines) EXPECT_TRUE(has(r, line)) << c.name << ": " << line << "\n" << r.text;
    for (const auto& line : c.absent) EXPECT_FALSE(has(r, line)) << c.name << ": " << line << "\n" << r.text;
  }
}

TEST(CheckConfig, FilesTheBridgeWouldNotStartWith) {
  const std::pair<ConfigFile, const char*> cases[] = {
      {{.text =
            R"({"server_host": "127.0.0.1", "server_port": 6010, "camera_url": "rtsp://a:S3cr3t@h:70000/s"})"},
       R"(error: camera_url "rtsp://a:***@h:70000/s": the port is outside 1-65535)"},
      {{.text = R"({"server_host": "127.0.0.1", "server_port": 6010, "camera_url": "rtsps://h/s",
          "camera_tls_ca": "/nonexistent/ca.pem"})"},
       R"(error: camera_tls_ca: cannot read "/nonexistent/ca.pem": No such file or directory)"},
      {{.text = R"({"server_host": "127.0.0.1", "server_port": 6010, "camera_url": "rtsps://h/s",
          "camera_tls_fingerprint": "sha1 Fingerprint=AB"})"},
       R"(error: camera_tls_fingerprint "sha1 Fingerprint=AB": only a SHA-256 fingerprint may stand before '=')"},
      {{.text = R"({"camera_url": "rtsp://h/s"})"}, "error: server_port 0 is outside 1-65535"},
      {{.text = R"({"server_port": 6010})"}, "error: server_host is empty"},
      {{.text =
            R"({"server_host": "127.0.0.1", "server_port": 6010, "camera_user": "admin\r\nX-Injected: yes"})"},
       R"(error: camera_user "admin\x0d\x0aX-Injected: yes": it holds a control character)"},
      {{.text = R"({"server_host": "127.0.0.1", "server_port": 6010, "camera_host": "10.0.0.2\r\nX: y"})"},
       R"(error: camera_host "10.0.0.2\x0d\x0aX: y": it holds a control character)"},
      {{.text = R"({"server_host": "127.0.0.1", "server_port": 6010, "camera_id": "a==END==b"})"},
       R"(error: camera_id "a==END==b": the server would take part of it for the "==END==" that ends its message)"},
      {{.text = R"({"server_host": "127.0.0.1", "server_port": 6010, "metrics_port": 70000})"},
       "error: metrics_port 70000 is not a TCP port"},
      {{.text = std::nullopt, .error = "Json decode error:the file is too large: more than 1 MiB"},
       "error: Json decode error:the file is too large: more than 1 MiB (the bridge would run on the "
       "built-in "
       "defaults below)"},
      {{.text = R"({"server_port": "6010"})"}, "error: Json decode error:"},
      {{.text = ""}, "error: Json decode error:"},
      {{.text = std::nullopt, .error = "File open error:No such file or directory"},
       "error: File open error:No such file or directory"},
  };
  for (const auto& [file, line] : cases) {
    const CheckReport r = checkConfig(file);
    EXPECT_FALSE(r.ok) << r.text;
    EXPECT_TRUE(has(r, line)) << line << "\n" << r.text;
    EXPECT_TRUE(has(r, "config.json: the bridge would not start with this file")) << r.text;
    EXPECT_FALSE(has(r, "S3cr3t")) << r.text;
  }
}

// Every key in the schema's order, secrets masked: the camera password whole, the URL's own.
TEST(CheckConfig, ShowsEverySettingInForce) {
  const CheckReport r = checkConfig({.text = R"({"server_keep_alive": 30, "camera_keep_alive": -1,
    "camera_id": "gate\u0001", "server_host": "relay", "server_port": 6443, "camera_host": "cam",
    "camera_port": 8554, "camera_user": "u", "camera_password": "S3cr3t",
    "camera_url": "rtsp://v:S3cr3t@cam/live", "server_tls": true, "server_tls_ca": "ca.pem",
    "server_tls_name": "relay.example", "server_tls_cert": "c.pem", "server_tls_key": "k.pem",
    "camera_tls_fingerprint": "", "camera_tls_ca": "cam.pem", "metrics_host": "::1", "metrics_port": 9464})"});
  EXPECT_TRUE(has(r, R"(Settings in force:
  server_keep_alive      30
  camera_keep_alive      -1
  camera_id              "gate\x01"
  server_host            "relay"
  server_port            6443
  camera_host            "cam"
  camera_port            8554
  camera_user            "u"
  camera_password        "***"
  camera_url             "rtsp://v:***@cam/live"
  server_tls             true
  server_tls_ca          "ca.pem"
  server_tls_name        "relay.example"
  server_tls_cert        "c.pem"
  server_tls_key         "k.pem"
  camera_tls_fingerprint ""
  camera_tls_ca          "cam.pem"
  metrics_host           "::1"
  metrics_port           9464
Camera: )"))
      << r.text;
  EXPECT_FALSE(has(r, "S3cr3t")) << r.text;
}

// --help lists every key with its type and built-in default.
TEST(CommandLine, HelpListsEveryKey) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  const char* help[] = {"--help"};
  EXPECT_EQ(runCommandLine(help, out, stderr), 0);
  std::rewind(out);
  std::string text;
  for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) text.push_back(static_cast<char>(c));
  std::fclose(out);
#ifdef _WIN32
  // On Windows the usage names the service commands too.
  EXPECT_TRUE(
      text.starts_with("usage: vr-qnd [--check | --version | --install-service NAME DIR | --remove-service NAME]\n"))
      << text;
  EXPECT_TRUE(has({.text = text}, kServiceUsage)) << text;
#else
  EXPECT_TRUE(text.starts_with("usage: vr-qnd [--check | --version]\n")) << text;
#endif
  for (const ConfigKey& key : configSchema()) {
    SCOPED_TRACE(std::string(key.name));
    EXPECT_TRUE(has({.text = text}, fmt::format("\n  {:<23}", key.name))) << text;
    EXPECT_TRUE(has({.text = text}, key.help)) << text;
  }
  EXPECT_TRUE(
      has({.text = text},
          R"(  server_host            text     "192.168.1.6"      address or name of the upstream server)"))
      << text;
  EXPECT_TRUE(has({.text = text}, "  server_port            integer  6010 ")) << text;
  EXPECT_TRUE(has({.text = text}, "  server_tls             switch   false ")) << text;
}

}  // namespace
}  // namespace vrqnd
