// The real process with hostile or careless config files: values that would break the camera's
// requests or the server's framing refused before anything connects, a file too large to read,
// and as many unknown keys as a file may hold.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_test.hpp"

namespace vrqnd {
namespace {

using namespace peers;
using testing::BridgeProcess;
using testing::kWait;

struct RefusedCase {
  const char* name;
  const char* key;
  std::string value;
  std::string line;  // after "[VR-QND] "
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedValue : public ::testing::TestWithParam<RefusedCase> {};

// One line naming the key, status 1, and neither peer reached.
TEST_P(RefusedValue, EndsTheProcessBeforeAnythingConnects) {
  const RefusedCase& c = GetParam();
  FakeCamera camera(CameraOptions{});
  FakeServer server(ServerOptions{});
  nlohmann::json config{
      {"server_host", "127.0.0.1"}, {"server_port", server.port()}, {"server_keep_alive", 60},
      {"camera_id", "cam-1"},       {"camera_host", "127.0.0.1"},   {"camera_port", camera.port()},
      {"camera_keep_alive", 60},    {"camera_user", "admin"},       {"camera_password", "S3cr3t"}};
  config[c.key] = c.value;
  BridgeProcess bridge({.config = config.dump()});
  ASSERT_EQ(bridge.waitExit(kWait), 1) << bridge.log();
  EXPECT_EQ(bridge.countInLog("[VR-QND] " + c.line + "\n"), 1) << bridge.log();
  EXPECT_EQ(bridge.countInLog("\n"), 1) << bridge.log();
  EXPECT_EQ(bridge.log().find("S3cr3t"), std::string::npos) << bridge.log();
  EXPECT_EQ(camera.stats().connections, 0u);
  EXPECT_EQ(server.stats().connections, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RefusedValue,
    ::testing::Values(
        RefusedCase{"header_in_camera_user", "camera_user", "admin\r\nX-Injected: yes",
                    R"(camera_user "admin\x0d\x0aX-Injected: yes": it holds a control character)"},
        RefusedCase{"tab_in_camera_user", "camera_user", "ad\tmin",
                    R"(camera_user "ad\x09min": it holds a control character)"},
        RefusedCase{"delete_in_camera_user", "camera_user", "ad\x7fmin",
                    R"(camera_user "ad\x7fmin": it holds a control character)"},
        RefusedCase{"header_in_camera_host", "camera_host", "127.0.0.1\r\nX-Injected: yes",
                    R"(camera_host "127.0.0.1\x0d\x0aX-Injected: yes": it holds a control character)"},
        RefusedCase{
            "end_marker_in_camera_id", "camera_id", "a==END==b",
            R"(camera_id "a==END==b": the server would take part of it for the "==END==" that ends its message)"},
        RefusedCase{
            "camera_id_the_marker_completes", "camera_id", "a==END",
            R"(camera_id "a==END": the server would take part of it for the "==END==" that ends its message)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Over 1 MiB the file is not decoded at all: the defaults apply, which name LAN hosts, so the
// bridge runs where only loopback exists and ends at the server connect.
TEST(ConfigAtStart, FileOver1MiBIsADecodeErrorAndTheDefaultsApply) {
  if (!BridgeProcess::privateNetworkAvailable()) GTEST_SKIP() << "no private network namespace";
  std::string config = R"({"server_host": "127.0.0.1", "server_port": 1})";
  config.resize(1024 * 1024 + 1, ' ');
  BridgeProcess bridge({.config = config, .privateNetwork = true});
  ASSERT_EQ(bridge.waitExit(kWait), 1) << bridge.log();
  const std::string log = bridge.log();
  const auto first = log.find('\n');
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_TRUE(
      log.substr(0, first).ends_with("[VR-QND] Json decode error:the file is too large: more than 1 MiB"))
      << log;
  EXPECT_EQ(bridge.countInLog("[VR-QND] Fail to connect socket server\n"), 1) << log;
  EXPECT_EQ(bridge.countInLog("\n"), 2) << log;
}

// The distinct keys of one to three letters or digits, as many as fit beside `head` in 1 MiB.
std::string fileOfUnknownKeys(const std::string& head, std::size_t& count) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text = "{" + head;
  count = 0;
  std::string key;
  for (std::size_t length = 1; length <= 3; ++length) {
    std::vector<std::size_t> digit(length, 0);
    for (;;) {
      key.clear();
      for (const std::size_t d : digit) key.push_back(kAlphabet[d]);
      const std::string member = ", \"" + key + "\":0";
      if (text.size() + member.size() + 1 > 1024 * 1024) return text + "}";
      text += member;
      ++count;
      std::size_t i = length;
      while (i > 0 && ++digit[i - 1] == kAlphabet.size()) digit[--i] = 0;
      if (i == 0) break;
    }
  }
  return text + "}";
}

// The file that holds the most keys: twenty of them named, the rest counted, in linear time,
// and start-up stays small.
TEST(ConfigAtStart, LargestFileOfUnknownKeysKeepsMemoryBounded) {
  FakeServer server(ServerOptions{});
  std::size_t count = 0;
  const std::string config = fileOfUnknownKeys(
      R"("server_host": "127.0.0.1", "server_port": )" + std::to_string(server.port()), count);
  ASSERT_LE(config.size(), 1024u * 1024u);
  ASSERT_GT(count, 100'000u);
  BridgeProcess bridge({.config = config});
  ASSERT_TRUE(bridge.waitForLog(testing::kReadyLine, kWait)) << bridge.log().substr(0, 4000);
  EXPECT_EQ(bridge.countInLog(R"([VR-QND] config.json: unknown key "a" ignored)"), 1) << bridge.log();
  EXPECT_EQ(bridge.countInLog(R"([VR-QND] config.json: unknown key "t" ignored)"), 1) << bridge.log();
  EXPECT_EQ(bridge.countInLog(R"([VR-QND] config.json: unknown key "u" ignored)"), 0) << bridge.log();
  EXPECT_EQ(bridge.countInLog("[VR-QND] config.json: " + std::to_string(count - 20) +
                              " more unknown keys ignored\n"),
            1)
      << bridge.log();
  EXPECT_EQ(bridge.countInLog("[VR-QND] config.json: "), 21) << bridge.log();
  // The peak comes before the ready line, so under an emulator there is no size at rest to
  // take it from, and the emulator's own 15-25 MB would count.
  if (const std::string emulator = bridge.emulator(); !emulator.empty()) {
    GTEST_SKIP() << "start-up's peak memory is not measured under " << emulator;
  }
  EXPECT_LT(bridge.peakResidentKiB(), 32 * 1024) << "peak RSS in KiB";
}

}  // namespace
}  // namespace vrqnd
