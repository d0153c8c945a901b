// The real process against a fake upstream server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <iomanip>
#include <regex>
#include <sstream>

#include "peers/fake_server.hpp"
#include "support/bridge_test.hpp"

namespace vrqnd {
namespace {

using namespace std::chrono_literals;
using peers::FakeServer;
using peers::ServerStats;
using testing::BridgeProcess;
using testing::loopbackConfig;

using testing::kWait;

// Runs the bridge with no camera peer, so these cases drive it through the server's socket alone.
// This start() hides the base's overload and takes just the config; a case that also needs
// environment variables has to call BridgeTest::start by its full name.
class ServerLink : public testing::BridgeTest {
 protected:
  void start(testing::LoopbackConfig config = {}) {
    BridgeTest::start({.camera = std::nullopt, .config = config});
  }
};

TEST_F(ServerLink, AnswersCameraIdWithTheConfiguredId) {
  start({.cameraId = "cam-7"});
  server->send("==EVENT:camera-id====END==");
  ASSERT_TRUE(server->waitFor([](const ServerStats& s) { return !s.events.empty(); }, kWait));
  const auto events = server->stats().events;
  // Asserted before the indexing below, and it also shows that one request gets exactly one
  // answer.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "camera-id");
  EXPECT_EQ(events[0].data, "cam-7");
}

TEST_F(ServerLink, PonIsIgnoredAndUnknownEventsAreLoggedEscaped) {
  start();
  server->send("==EVENT:pon====END==");
  // The line feed in the name would otherwise begin a second log line that looks genuine; it must
  // come out as the four characters \x0a. The data has 16 characters, of which the log keeps the
  // first ten: 0123456789ABCDEF becomes 0123456789.
  server->send("==EVENT:hello\n2026/01/01 00:00:00 main.cpp:1: [VR-QND] forged==0123456789ABCDEF==END==");
  server->send("==EVENT:short==abc==END==");
  server->send("==EVENT:camera-id====END==");  // a barrier: answered after the events before it
  ASSERT_TRUE(server->waitFor([](const ServerStats& s) { return !s.events.empty(); }, kWait));
  // The answer arrives over the socket and the log by another way, so seeing the one does not
  // prove that the other can be read yet.
  ASSERT_TRUE(bridge->waitForLog("unrecognized event: short", kWait));
  const std::string log = bridge->log();
  EXPECT_NE(
      log.find("[VR-QND] unrecognized event: hello\\x0a2026/01/01 00:00:00 main.cpp:1: [VR-QND] forged, "
               "with data: 0123456789\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[VR-QND] unrecognized event: short, with data: abc\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("pon"), std::string::npos) << log;
  EXPECT_EQ(bridge->countInLog("forged"), 1);
  EXPECT_EQ(bridge->countInLog("\n"), 3);  // start-up, and one line per unrecognised event
}

TEST_F(ServerLink, FirstPinComesOneIntervalAfterStartWithTheUnixTime) {
  // Read before the bridge starts, so that whole seconds cannot spoil the lower bound: a start at
  // 100.9 gives 100 here, and a pin two seconds later, at 102.9, carries 102.
  const auto before = static_cast<long long>(std::time(nullptr));
  start({.serverKeepAlive = 2});
  ASSERT_TRUE(server->waitFor([](const ServerStats& s) { return s.pins >= 1; }, kWait));
  const auto events = server->stats().events;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].name, "pin");
  // An ASSERT, because std::stoll below throws on text that is not a number.
  ASSERT_TRUE(std::regex_match(events[0].data, std::regex("[0-9]{10}"))) << events[0].data;
  // Sent no earlier than one interval after start.
  EXPECT_GE(std::stoll(events[0].data), before + 2);
  EXPECT_LE(std::stoll(events[0].data), static_cast<long long>(std::time(nullptr)));
}

// Past January 2038, where a 32-bit time_t ends, on a wall clock set ahead for the whole
// process (the readings of the C library and of every other library alike): the "pin" carries
// the Unix time of then and every log line is dated then.
TEST_F(ServerLink, PinAndLogDatesAreRightAfterJanuary2038) {
  constexpr long long kThen = 2'200'000'000;  // 2039-09-18, UTC: the bridge's clock at start
  const auto startedAt = static_cast<long long>(std::time(nullptr));
  auto environment = testing::clockAheadTo(kThen);
  if (environment.empty()) GTEST_SKIP() << testing::kNoClockLibrary;
  BridgeTest::start(
      {.camera = std::nullopt, .config = {.serverKeepAlive = 1}, .environment = std::move(environment)});
  ASSERT_TRUE(server->waitFor([](const ServerStats& s) { return s.pins >= 1; }, kWait));
  const long long before = kThen;
  // Only the bridge's clock is shifted, so the upper bound adds the real seconds the test has
  // taken: after 3 s it is 2'200'000'003. It is read once the pin has arrived, so the pin cannot
  // be later.
  const long long after = kThen + static_cast<long long>(std::time(nullptr)) - startedAt;

  const auto events = server->stats().events;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].name, "pin");
  ASSERT_TRUE(std::regex_match(events[0].data, std::regex("[0-9]{10}"))) << events[0].data;
  EXPECT_GE(std::stoll(events[0].data), before + 1);
  EXPECT_LE(std::stoll(events[0].data), after);

  std::istringstream lines(bridge->log());
  int dated = 0;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    std::tm local{};
    std::istringstream(line) >> std::get_time(&local, "%Y/%m/%d %H:%M:%S");
    // Log dates are in local time. With -1, mktime works out itself whether daylight saving
    // applies; the 0 left by the initialisation would put the result an hour off in a zone that
    // observes it on that date.
    local.tm_isdst = -1;
    const long long at = static_cast<long long>(std::mktime(&local));
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    ++dated;
  }
  // With an empty log the loop checks nothing and would pass, hence the count.
  EXPECT_GE(dated, 1) << "no log line";
}

TEST_F(ServerLink, KeepAliveOfZeroIsDisabledWithOneLine) {
  start({.serverKeepAlive = 0});
  server->send("==EVENT:camera-id====END==");
  // The answer shows that the bridge is up and serving events before the pins and the log are
  // looked at.
  ASSERT_TRUE(server->waitFor([](const ServerStats& s) { return !s.events.empty(); }, kWait));
  EXPECT_EQ(server->stats().pins, 0u);
  EXPECT_EQ(bridge->countInLog("server keep-alive disabled"), 1);
}

TEST_F(ServerLink, ServerClosingIsFatal) {
  start();
  expectExit(1);
  server->closeClient();
  // Checks only that the process ended within kWait; the log line below tells why.
  ASSERT_TRUE(bridge->waitExit(kWait).has_value());
  EXPECT_NE(bridge->log().find("[VR-QND] server data receive error"), std::string::npos) << bridge->log();
}

TEST_F(ServerLink, HugeMessageWithoutEndMarkerIsDiscardedAndTheLinkWorks) {
  start();
  server->send("==EVENT:image==" + std::string(10 * 1024 * 1024, 'x'));
  ASSERT_TRUE(bridge->waitForLog("without an end marker; discarded", kWait)) << bridge->log();
  // The limit is 32 MiB for the whole process, against a message of 10 MiB.
  EXPECT_LT(peakMemoryKiB(), 32 * 1024);
  // An answer to this proves that the parser finds the next start marker after the discarded
  // bytes.
  server->send("==EVENT:camera-id====END==");
  EXPECT_TRUE(server->waitFor([](const ServerStats& s) { return !s.events.empty(); }, kWait));
}

// Uses BridgeProcess directly, without the fixture, since no server may be listening: both ports
// are unused ones.
TEST(ServerConnect, RefusedConnectIsFatal) {
  BridgeProcess bridge({loopbackConfig(
      {.serverPort = testing::unusedLoopbackPort(), .cameraPort = testing::unusedLoopbackPort()})});
  // waitExit gives an empty optional on a timeout, which differs from 1, so a bridge that hangs
  // fails here too.
  EXPECT_EQ(bridge.waitExit(kWait), 1);
  const std::string log = bridge.log();
  EXPECT_NE(log.find("[VR-QND] Fail to connect socket server\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Varnel Quindel is running"), std::string::npos) << log;
}

struct ConfigCase {
  const char* name;
  // Without a value there is no configuration file at all, which is a different case from a file
  // with nothing in it.
  std::optional<std::string> config;
  const char* expectedLine;  // nullptr: no configuration line at all
  friend void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }
};

class ConfigAtStart : public ::testing::TestWithParam<ConfigCase> {};

// These configurations name the built-in LAN defaults or nothing usable: run only inside a
// network namespace that has loopback alone.
TEST_P(ConfigAtStart, FallsBackAndFailsToConnectInAPrivateNetwork) {
  if (!BridgeProcess::privateNetworkAvailable()) GTEST_SKIP() << "unshare --net is not available";
  BridgeProcess bridge({GetParam().config, /*privateNetwork=*/true});
  EXPECT_EQ(bridge.waitExit(kWait), 1);
  const std::string log = bridge.log();
  if (GetParam().expectedLine != nullptr) {
    // Matched without the line's end, so a case can give just the beginning, such as "Json decode
    // error:", and leave the parser's own wording open.
    EXPECT_NE(log.find(std::string("[VR-QND] ") + GetParam().expectedLine), std::string::npos) << log;
  } else {
    // Both configuration messages contain "error" and the connect failure does not, so this finds
    // either of them.
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
  }
  EXPECT_NE(log.find("[VR-QND] Fail to connect socket server\n"), std::string::npos) << log;
  // The connect failure is always one line, and a rejected configuration adds one before it:
  // no_file gives 2, empty_object gives 1.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), GetParam().expectedLine != nullptr ? 2 : 1) << log;
}

// A port given as a string is a decode error, while an empty object and a bare null are accepted
// without a word and leave the defaults in place.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigAtStart,
    ::testing::Values(ConfigCase{"no_file", std::nullopt, "File open error:No such file or directory"},
                      ConfigCase{"empty_file", std::string(""), "Json decode error:"},
                      ConfigCase{"quoted_port", std::string(R"({"server_port": "6010"})"),
                                 "Json decode error:"},
                      ConfigCase{"empty_object", std::string("{}"), nullptr},
                      ConfigCase{"null", std::string("null"), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrqnd
