// systemd's notify protocol, with the test in systemd's place: a datagram socket of its own
// named by NOTIFY_SOCKET, and the bridge's server on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peers/fake_server.hpp"
#include "support/bridge_test.hpp"
#include "support/temp_dir.hpp"

namespace vrqnd {
namespace {

using namespace std::chrono_literals;
using peers::FakeServer;
using testing::eventually;

using testing::kWait;

// A bound unix datagram socket that keeps every message it receives.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_.path("notify")) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof address.sun_path) throw std::runtime_error("notify socket");
    path_.copy(address.sun_path, path_.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind of the notify socket failed");
    }
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  // Every message so far, oldest first.
  const std::vector<std::string>& messages() {
    char buffer[4096];
    for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) >= 0;) messages_.emplace_back(buffer, n);
    return messages_;
  }

  int count(const std::string& message) {
    int n = 0;
    for (const auto& m : messages()) n += m == message ? 1 : 0;
    return n;
  }

 private:
  testing::TempDir dir_{"vrqnd-notify"};
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

class Notify : public testing::BridgeTest {
 protected:
  void SetUp() override {
#ifndef VRQND_HAVE_SYSTEMD
    GTEST_SKIP() << "built without libsystemd: the bridge does not notify";
#endif
  }

  void start(std::vector<std::pair<std::string, std::string>> environment) {
    BridgeTest::start({.camera = std::nullopt, .environment = std::move(environment)});
  }

  NotifySocket notify;
};

TEST_F(Notify, ReadyAfterTheStartUpLineThenWatchdogPingsKeepComing) {
  const auto started = std::chrono::steady_clock::now();
  start({{"NOTIFY_SOCKET", notify.path()}, {"WATCHDOG_USEC", "400000"}});

  ASSERT_TRUE(eventually([&] { return notify.count("READY=1") == 1; }, kWait));
  // The start-up line is written before READY=1 is sent.
  EXPECT_EQ(bridge->countInLog(testing::kReadyLine), 1);

  ASSERT_TRUE(eventually([&] { return notify.count("WATCHDOG=1") >= 5; }, kWait)) << notify.messages().size();
  const auto fifth = std::chrono::steady_clock::now();
  const int seen = notify.count("WATCHDOG=1");
  ASSERT_TRUE(eventually([&] { return notify.count("WATCHDOG=1") >= seen + 3; }, kWait));

  // A timer never fires early: the fifth ping, each one half of 400 ms after the one before
  // and the first half of 400 ms after start, comes at least 1 s after start.
  EXPECT_GE(fifth - started, 1000ms);
  // Pings keep arriving while this looks: one copy, then every count from it.
  const std::vector<std::string> messages = notify.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "READY=1");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "READY=1"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "WATCHDOG=1"), std::ssize(messages) - 1)
      << "only READY=1 and WATCHDOG=1";
  EXPECT_TRUE(bridge->running());
}

struct Quiet {
  const char* name;
  bool socket;       // NOTIFY_SOCKET names the test's socket
  const char* usec;  // WATCHDOG_USEC, or nothing
  const char* pid;   // WATCHDOG_PID, or nothing
  int ready;         // READY=1 messages expected
  friend void PrintTo(const Quiet& c, std::ostream* os) { *os << c.name; }
};

class NotifyQuiet : public Notify, public ::testing::WithParamInterface<Quiet> {};

// Long enough for several pings at half of 200 ms, had any been asked for.
constexpr auto kSilence = 1500ms;

TEST_P(NotifyQuiet, NoWatchdogPingsUnlessAsked) {
  const Quiet& c = GetParam();
  std::vector<std::pair<std::string, std::string>> environment;
  if (c.socket) environment.emplace_back("NOTIFY_SOCKET", notify.path());
  if (c.usec != nullptr) environment.emplace_back("WATCHDOG_USEC", c.usec);
  if (c.pid != nullptr) environment.emplace_back("WATCHDOG_PID", c.pid);
  start(std::move(environment));
  ASSERT_TRUE(eventually([&] { return notify.count("READY=1") == c.ready; }, kWait));

  std::this_thread::sleep_for(kSilence);

  EXPECT_EQ(notify.messages().size(), static_cast<std::size_t>(c.ready));
  EXPECT_TRUE(bridge->running());
  EXPECT_EQ(bridge->countInLog("\n"), 1) << bridge->log();
}

INSTANTIATE_TEST_SUITE_P(Cases, NotifyQuiet,
                         ::testing::Values(Quiet{"no_notify_socket", false, "200000", nullptr, 0},
                                           Quiet{"no_watchdog_asked", true, nullptr, nullptr, 1},
                                           Quiet{"watchdog_for_another_process", true, "200000", "1", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Notify, StatusCarriesTheFramesPerSecondWhileForwarding) {
  peers::CameraOptions camera;
  camera.stream.framesPerSecond = 200;
  testing::BridgeTest::start({.camera = camera, .environment = {{"NOTIFY_SOCKET", notify.path()}}});
  server->sendEvent("image");
  ASSERT_TRUE(serverSees([](const peers::ServerStats& s) { return s.rtpFrames >= 20; }));

  // The first status after frames began may cover a part of the interval without them.
  std::string status;
  ASSERT_TRUE(eventually(
      [&] {
        int forwarding = 0;
        for (const auto& m : notify.messages()) {
          if (m.starts_with("STATUS=forwarding: ") && ++forwarding == 2) status = m;
        }
        return !status.empty();
      },
      kWait));

  // "STATUS=forwarding: R frames/s; camera sessions resumed: 0; frames waiting for the server: W"
  const double rate = std::stod(status.substr(std::string("STATUS=forwarding: ").size()));
  EXPECT_GT(rate, 20.0) << status;
  EXPECT_LT(rate, 2000.0) << status;
  EXPECT_NE(status.find(" frames/s; camera sessions resumed: 0; frames waiting for the server: "),
            std::string::npos)
      << status;
}

TEST_F(Notify, StoppingIsNotifiedBeforeTheOrderlyStop) {
  start({{"NOTIFY_SOCKET", notify.path()}});
  ASSERT_TRUE(eventually([&] { return notify.count("READY=1") == 1; }, kWait));
  expectExit(0);

  ASSERT_EQ(kill(bridge->pid(), SIGTERM), 0);

  ASSERT_EQ(bridge->waitExit(kWait), 0) << bridge->log();
  EXPECT_EQ(notify.messages(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  EXPECT_EQ(bridge->countInLog("stopping on SIGTERM"), 1) << bridge->log();
}

}  // namespace
}  // namespace vrqnd
