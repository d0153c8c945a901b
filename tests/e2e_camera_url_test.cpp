// The real process naming its camera by URL: each maker's stream path, the login in the URL,
// IPv6; a bad URL refused before anything connects; `--check` and `--version`.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_test.hpp"

namespace vrqnd {
namespace {

using namespace std::chrono_literals;
using namespace peers;
using testing::BridgeProcess;
using testing::kWait;

// A config.json naming the camera by `url` (where "PORT" stands for the camera's port), with
// these camera_user and camera_password beside it.
std::string urlConfig(int serverPort, std::string url, int cameraPort, const std::string& user = "admin",
                      const std::string& password = "secret") {
  if (const auto at = url.find("PORT"); at != std::string::npos)
    url.replace(at, 4, std::to_string(cameraPort));
  return nlohmann::json{{"server_host", "127.0.0.1"},  {"server_port", serverPort}, {"server_keep_alive", 60},
                        {"camera_keep_alive", 60},     {"camera_id", "cam-url"},    {"camera_user", user},
                        {"camera_password", password}, {"camera_url", url}}
      .dump();
}

struct MakerCase {
  const char* name;
  Dialect dialect;
  const char* path;      // where the camera serves its stream
  const char* url;       // camera_url, PORT for the camera's port
  const char* password;  // the camera's; the config says "not-this-one" unless the URL has none
  bool passwordInUrl = true;
  friend void PrintTo(const MakerCase& c, std::ostream* os) { *os << c.name; }
};

class CameraUrl : public testing::BridgeTest, public ::testing::WithParamInterface<MakerCase> {
 protected:
  void startWithUrl(CameraOptions options, const std::string& url, const std::string& configPassword) {
    camera = std::make_unique<FakeCamera>(std::move(options));
    server = std::make_unique<FakeServer>(ServerOptions{});
    bridge = std::make_unique<BridgeProcess>(
        BridgeProcess::Options{urlConfig(server->port(), url, camera->port(), "admin", configPassword)});
    ASSERT_TRUE(ready(kWait)) << bridge->log();
  }
};

// "image" to "close" through a camera that serves its stream at one path only.
TEST_P(CameraUrl, StreamsFromTheMakersPath) {
  const MakerCase& c = GetParam();
  CameraOptions options;
  options.dialect = c.dialect;
  options.path = c.path;
  options.password = c.password;
  options.stream.framesPerSecond = 500;
  startWithUrl(options, c.url, c.passwordInUrl ? "not-this-one" : c.password);

  server->sendEvent("image");
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.rtpFrames > 20; })) << bridge->log();
  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns == 1 && s.openConnections == 0; }))
      << bridge->log();
  const auto requests = camera->stats().requests;
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "OPTIONS " + camera->biosUri() + " RTSP/1.0");
  EXPECT_EQ(server->stats().gaps, 0u);
  EXPECT_EQ(bridge->log().find(c.password), std::string::npos) << bridge->log();
}

constexpr char kOddPassword[] = "p@ss:w/rd 1%";
constexpr char kOddPasswordEscaped[] = "p%40ss%3Aw%2Frd%201%25";

INSTANTIATE_TEST_SUITE_P(
    Makers, CameraUrl,
    ::testing::Values(
        MakerCase{"dahua_sub_channel_2", Dialect::kOriginal, "/cam/realmonitor?channel=2&subtype=1",
                  "rtsp://admin:secret@127.0.0.1:PORT/cam/realmonitor?channel=2&subtype=1", "secret"},
        MakerCase{"hikvision_main", Dialect::kStandards, "/Streaming/Channels/101",
                  "rtsp://127.0.0.1:PORT/Streaming/Channels/101", "secret", false},
        MakerCase{"hikvision_sub_original", Dialect::kOriginal, "/Streaming/Channels/102",
                  "rtsp://127.0.0.1:PORT/Streaming/Channels/102", "secret", false},
        MakerCase{"axis_query", Dialect::kStandards, "/axis-media/media.amp?resolution=640x360",
                  "rtsp://admin:secret@127.0.0.1:PORT/axis-media/media.amp?resolution=640x360", "secret"},
        MakerCase{"reolink_double_slash", Dialect::kStandards, "//h264Preview_01_main",
                  "rtsp://admin:secret@127.0.0.1:PORT//h264Preview_01_main", "secret"},
        MakerCase{"reolink_double_slash_original", Dialect::kOriginal, "//h264Preview_01_sub",
                  "rtsp://admin:secret@127.0.0.1:PORT//h264Preview_01_sub", "secret"},
        MakerCase{"tapo", Dialect::kStandards, "/stream2", "rtsp://admin:secret@127.0.0.1:PORT/stream2",
                  "secret"},
        MakerCase{"hanwha", Dialect::kStandards, "/profile2/media.smp",
                  "rtsp://admin:secret@127.0.0.1:PORT/profile2/media.smp", "secret"},
        MakerCase{"uniview", Dialect::kOriginal, "/unicast/c1/s0/live",
                  "rtsp://admin:secret@127.0.0.1:PORT/unicast/c1/s0/live", "secret"},
        MakerCase{"ubiquiti_plain", Dialect::kStandards, "/AbCdEf123",
                  "rtsp://admin:secret@127.0.0.1:PORT/AbCdEf123", "secret"},
        MakerCase{"xiongmai_path_with_trailing_question_mark", Dialect::kStandards,
                  "/user=admin&password=&channel=1&stream=0.sdp?",
                  "rtsp://127.0.0.1:PORT/user=admin&password=&channel=1&stream=0.sdp?", "secret", false},
        MakerCase{"percent_escape_kept_in_the_path", Dialect::kStandards, "/live%20main",
                  "rtsp://admin:secret@127.0.0.1:PORT/live%20main", "secret"},
        MakerCase{"odd_password_standards", Dialect::kStandards, "/stream1",
                  "rtsp://admin:p%40ss%3Aw%2Frd%201%25@127.0.0.1:PORT/stream1", kOddPassword},
        MakerCase{"odd_password_original", Dialect::kOriginal, "/stream1",
                  "rtsp://admin:p%40ss%3Aw%2Frd%201%25@127.0.0.1:PORT/stream1", kOddPassword}),
    [](const auto& info) { return std::string(info.param.name); });

using CameraUrlIpv6 = CameraUrl;

TEST_F(CameraUrlIpv6, StreamsFromAnIpv6Url) {
  for (const Dialect dialect : {Dialect::kStandards, Dialect::kOriginal}) {
    CameraOptions options;
    options.host = "::1";
    options.dialect = dialect;
    options.path = "/Streaming/Channels/101";
    options.stream.framesPerSecond = 500;
    try {
      camera = std::make_unique<FakeCamera>(options);
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    server = std::make_unique<FakeServer>(ServerOptions{});
    bridge = std::make_unique<BridgeProcess>(BridgeProcess::Options{
        urlConfig(server->port(), "rtsp://admin:secret@[::1]:PORT/Streaming/Channels/101", camera->port())});
    ASSERT_TRUE(ready(kWait)) << bridge->log();
    server->sendEvent("image");
    ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.rtpFrames > 20; })) << bridge->log();
    EXPECT_EQ(camera->biosUri().rfind("rtsp://[::1]:", 0), 0u);
    for (const auto& e : camera->stats().errors) ADD_FAILURE() << "camera saw: " << e;
  }
}

// Without a URL the bridge asks for the one path it always did; a camera serving another
// answers 404, and the handshake ends at the refused SETUP.
TEST_F(CameraUrl, WithoutUrlOtherPathsAreNotFound) {
  CameraOptions options;
  options.path = "/Streaming/Channels/101";
  start({.camera = options});
  expectExit(1);
  expectCameraErrors();
  server->sendEvent("image");
  ASSERT_TRUE(bridge->waitExit(kWait).has_value());
  EXPECT_NE(bridge->log().find("[VR-QND] camera refused SETUP: RTSP/1.0 404 Not Found\n"), std::string::npos)
      << bridge->log();
  const auto stats = camera->stats();
  ASSERT_GE(stats.statuses.size(), 3u);
  EXPECT_EQ(stats.statuses[2], "RTSP/1.0 404 Not Found");
}

struct BadUrlCase {
  const char* name;
  const char* url;
  const char* line;  // after "[VR-QND] "
  friend void PrintTo(const BadUrlCase& c, std::ostream* os) { *os << c.name; }
};

class BadCameraUrl : public ::testing::TestWithParam<BadUrlCase> {};

// Refused at start: one line, status 1, nothing connected, no password in the log.
TEST_P(BadCameraUrl, EndsTheProcessBeforeAnythingConnects) {
  const BadUrlCase& c = GetParam();
  FakeCamera camera(CameraOptions{});
  FakeServer server(ServerOptions{});
  std::string expected = c.line;
  if (const auto at = expected.find("PORT"); at != std::string::npos) {
    expected.replace(at, 4, std::to_string(camera.port()));
  }
  BridgeProcess bridge({.config = urlConfig(server.port(), c.url, camera.port())});
  ASSERT_EQ(bridge.waitExit(kWait), 1) << bridge.log();
  const std::string log = bridge.log();
  EXPECT_NE(log.find("[VR-QND] " + expected + "\n"), std::string::npos) << log;
  EXPECT_EQ(bridge.countInLog("\n"), 1) << log;
  EXPECT_EQ(log.find("S3cr3t"), std::string::npos) << log;
  EXPECT_EQ(camera.stats().connections, 0u);
  EXPECT_EQ(server.stats().connections, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, BadCameraUrl,
    ::testing::Values(
        BadUrlCase{"no_scheme", "admin:S3cr3t@127.0.0.1:PORT/s",
                   R"(camera_url "admin:***@127.0.0.1:PORT/s": no scheme: it must begin with rtsp://)"},
        BadUrlCase{
            "wrong_scheme", "http://admin:S3cr3t@127.0.0.1:PORT/s",
            R"(camera_url "http://admin:***@127.0.0.1:PORT/s": the scheme is http:// where rtsp:// belongs)"},
        BadUrlCase{"no_host", "rtsp://admin:S3cr3t@:PORT/s",
                   R"(camera_url "rtsp://admin:***@:PORT/s": no host)"},
        BadUrlCase{"port_zero", "rtsp://admin:S3cr3t@127.0.0.1:0/s",
                   R"(camera_url "rtsp://admin:***@127.0.0.1:0/s": the port is outside 1-65535)"},
        BadUrlCase{"port_too_high", "rtsp://admin:S3cr3t@127.0.0.1:65536/s",
                   R"(camera_url "rtsp://admin:***@127.0.0.1:65536/s": the port is outside 1-65535)"},
        BadUrlCase{"port_not_a_number", "rtsp://admin:S3cr3t@127.0.0.1:rtsp/s",
                   R"(camera_url "rtsp://admin:***@127.0.0.1:rtsp/s": the port is not a number)"},
        BadUrlCase{
            "space", "rtsp://admin:S3cr3t@127.0.0.1:PORT/my stream",
            R"(camera_url "rtsp://admin:***@127.0.0.1:PORT/my stream": it holds a space (write it as %20))"},
        BadUrlCase{
            "control_character", "rtsp://admin:S3cr3t@127.0.0.1:PORT/s\r\nX: 1",
            R"(camera_url "rtsp://admin:***@127.0.0.1:PORT/s\x0d\x0aX: 1": it holds a control character)"},
        BadUrlCase{
            "unclosed_bracket", "rtsp://admin:S3cr3t@[::1:PORT/s",
            R"(camera_url "rtsp://admin:***@[::1:PORT/s": the IPv6 address's '[' is not closed by ']')"},
        BadUrlCase{
            "bad_escape", "rtsp://admin:S3cr3t@127.0.0.1:PORT/a%zz",
            R"(camera_url "rtsp://admin:***@127.0.0.1:PORT/a%zz": a bad percent escape in the path or query)"},
        BadUrlCase{"bad_escape_in_password", "rtsp://admin:S3cr3t%@127.0.0.1:PORT/s",
                   R"(camera_url "rtsp://admin:***@127.0.0.1:PORT/s": a bad percent escape in the password)"},
        BadUrlCase{"rtsps_port_zero", "rtsps://admin:S3cr3t@127.0.0.1:0/s",
                   R"(camera_url "rtsps://admin:***@127.0.0.1:0/s": the port is outside 1-65535)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A misspelt key is named once at start, with the key it most likely meant; nothing else changes.
TEST(ConfigKeysAtStart, UnknownKeyGetsOneLine) {
  FakeServer server(ServerOptions{});
  const std::string config = nlohmann::json{
      {"server_host", "127.0.0.1"},
      {"server_port", server.port()},
      {"server_keep_alive", 60},
      {"camera_host", "127.0.0.1"},
      {"camera_port", testing::unusedLoopbackPort()},
      {"camera_pasword", "S3cr3t"},
      {"colour", "red"}}.dump();
  BridgeProcess bridge({.config = config});
  ASSERT_TRUE(bridge.waitForLog(testing::kReadyLine, kWait)) << bridge.log();
  EXPECT_EQ(
      bridge.countInLog(
          R"([VR-QND] config.json: unknown key "camera_pasword" ignored; did you mean "camera_password"?)"),
      1)
      << bridge.log();
  EXPECT_EQ(bridge.countInLog(R"([VR-QND] config.json: unknown key "colour" ignored)"), 1) << bridge.log();
  EXPECT_EQ(bridge.countInLog("\n"), 3) << bridge.log();
  EXPECT_EQ(bridge.log().find("S3cr3t"), std::string::npos);
}

struct CheckCase {
  const char* name;
  std::optional<std::string> config;
  int status;
  std::vector<std::string> lines;  // each found in the output
  friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

class CheckFlag : public ::testing::TestWithParam<CheckCase> {};

// `--check` says what it found and connects nowhere: its peers would see it.
TEST_P(CheckFlag, ReportsAndExits) {
  const CheckCase& c = GetParam();
  FakeServer server(ServerOptions{.port = 0});
  std::optional<std::string> config = c.config;
  if (config) {
    for (auto at = config->find("SERVER_PORT"); at != std::string::npos; at = config->find("SERVER_PORT")) {
      config->replace(at, 11, std::to_string(server.port()));
    }
  }
  // Without a file the defaults name LAN hosts: only inside a private network.
  const bool isolate = !config;
  if (isolate && !BridgeProcess::privateNetworkAvailable()) GTEST_SKIP() << "no private network namespace";
  BridgeProcess bridge({.config = config, .privateNetwork = isolate, .arguments = {"--check"}});
  ASSERT_EQ(bridge.waitExit(kWait), c.status) << bridge.output() << bridge.log();
  const std::string out = bridge.output();
  for (const auto& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("S3cr3t"), std::string::npos) << out;
  EXPECT_EQ(bridge.log(), "");
  EXPECT_EQ(server.stats().connections, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CheckFlag,
    ::testing::Values(
        CheckCase{
            "good",
            R"({"server_keep_alive": 60, "camera_keep_alive": 60, "camera_id": "c", "server_host": "127.0.0.1",
                      "server_port": SERVER_PORT, "camera_url": "rtsp://admin:S3cr3t@127.0.0.1:8554/stream1"})",
            0,
            {R"(camera_url             "rtsp://admin:***@127.0.0.1:8554/stream1")",
             R"(Camera: "rtsp://127.0.0.1:8554/stream1" at "127.0.0.1" port 8554, user "admin", password set)",
             "config.json: the bridge would start with this file"}},
        CheckCase{
            "misspelt",
            R"({"server_keep_alive": 60, "camera_keep_alive": 60, "camera_id": "c", "server_host": "127.0.0.1",
                      "server_port": SERVER_PORT, "camera_host": "127.0.0.1", "camera_port": 554,
                      "camera_user": "admin", "camera_pasword": "S3cr3t"})",
            0,
            {R"(warning: unknown key "camera_pasword" ignored; did you mean "camera_password"?)",
             "warning: camera_password is not in the file, so it is empty",
             "config.json: the bridge would start with this file"}},
        CheckCase{
            "bad_url",
            R"({"server_host": "127.0.0.1", "server_port": SERVER_PORT,
                      "camera_url": "rtsp://admin:S3cr3t@127.0.0.1:99999/stream1"})",
            1,
            {R"(error: camera_url "rtsp://admin:***@127.0.0.1:99999/stream1": the port is outside 1-65535)",
             "config.json: the bridge would not start with this file"}},
        CheckCase{"header_in_user",
                  R"({"server_host": "127.0.0.1", "server_port": SERVER_PORT, "camera_host": "127.0.0.1",
                      "camera_port": 554, "camera_user": "admin\r\nX-Injected: yes", "camera_id": "a==END==b"})",
                  1,
                  {R"(error: camera_user "admin\x0d\x0aX-Injected: yes": it holds a control character)",
                   R"(error: camera_id "a==END==b": the server would take part of it for the "==END==" that ends its message)",
                   "config.json: the bridge would not start with this file"}},
        CheckCase{"not_json",
                  "{server_port: 1}",
                  1,
                  {"error: Json decode error:", "config.json: the bridge would not start with this file"}},
        CheckCase{"no_file",
                  std::nullopt,
                  1,
                  {"error: File open error:", R"(server_host            "192.168.1.6")",
                   "config.json: the bridge would not start with this file"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A config naming a server on loopback where nothing listens: were the flag ignored, the
// bridge would go no further than that.
std::string deadEndConfig() {
  return nlohmann::json{{"server_host", "127.0.0.1"}, {"server_port", testing::unusedLoopbackPort()}}.dump();
}

TEST(VersionFlag, PrintsTheVersion) {
  BridgeProcess bridge({.config = deadEndConfig(), .arguments = {"--version"}});
  ASSERT_EQ(bridge.waitExit(kWait), 0) << bridge.log();
  EXPECT_EQ(bridge.output(), "vr-qnd " VRQND_VERSION "\n");
  EXPECT_EQ(bridge.log(), "");
}

TEST(UnknownArgument, IsRefusedWithTheUsage) {
  BridgeProcess bridge({.config = deadEndConfig(), .arguments = {"--chekc"}});
  ASSERT_EQ(bridge.waitExit(kWait), 2) << bridge.log();
  EXPECT_NE(bridge.log().find("usage: vr-qnd [--check | --version]"), std::string::npos) << bridge.log();
  EXPECT_EQ(bridge.output(), "");
}

}  // namespace
}  // namespace vrqnd
