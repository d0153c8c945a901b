#include "check.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST(CameraSettingsFor, BadOrSecureUrlGivesOneLineWithoutThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp://admin:S3cr3t@10.0.0.21:0/s",
       R"(camera_url "rtsp://admin:***@10.0.0.21:0/s": the port is outside 1-65535)"},
      {"rtsps://admin:S3cr3t@10.0.0.21/s",
       R"(camera_url "rtsps://admin:***@10.0.0.21/s": rtsps is not supported yet)"},
      {"10.0.0.21/s", R"(camera_url "10.0.0.21/s": no scheme: it must begin with rtsp://)"},
      {"rtsp://h/a\nb", R"(camera_url "rtsp://h/a\x0ab": it holds a control character)"},
  };
  for (const auto& [url, line] : cases) {
    const auto settings = cameraSettingsFor(withUrl(url));
    ASSERT_TRUE(std::holds_alternative<std::string>(settings)) << url;
    EXPECT_EQ(std::get<std::string>(settings), line);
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

TEST(CheckConfig, FilesTheBridgeWouldNotStartWith) {
  const std::pair<ConfigFile, const char*> cases[] = {
      {{.text =
            R"({"server_host": "127.0.0.1", "server_port": 6010, "camera_url": "rtsp://a:S3cr3t@h:70000/s"})"},
       R"(error: camera_url "rtsp://a:***@h:70000/s": the port is outside 1-65535)"},
      {{.text = R"({"server_host": "127.0.0.1", "server_port": 6010, "camera_url": "rtsps://h/s"})"},
       "rtsps is not supported yet"},
      {{.text = R"({"camera_url": "rtsp://h/s"})"}, "error: server_port 0 is outside 1-65535"},
      {{.text = R"({"server_port": 6010})"}, "error: server_host is empty"},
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

}  // namespace
}  // namespace vrqnd
