// The server link on the test's own loop against an in-process loopback peer: what it tells its
// owner (commands, a lost link and the line to log), with no process to end.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"
#include "server/server.hpp"
#include "support/session_rig.hpp"

namespace vrqnd {
namespace {

using asio::ip::tcp;
using testing::runUntil;

class ServerLinkTest : public ::testing::Test {
 protected:
  // Connects the link to the peer and runs it, every command and loss recorded.
  void SetUp() override {
    server.Init("127.0.0.1", acceptor.local_endpoint().port(), 0, &logger, "cam-7");
    std::optional<std::optional<LogLine>> connected;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { connected = co_await server.Connect(); }, asio::detached);
    acceptor.async_accept(peer, [](asio::error_code) {});
    ASSERT_TRUE(runUntil(io, [&] { return connected.has_value() && peer.is_open(); }));
    ASSERT_FALSE(connected->has_value()) << (*connected)->message;
    server.Run([this](Command c) { commands.push_back(c); }, [this](LogLine line) { lost.push_back(line); });
  }

  void send(std::string_view bytes) { asio::write(peer, asio::buffer(bytes)); }
  std::string_view fileOf(const LogLine& line) const {
    std::string_view file = line.where.file_name();
    return file.substr(file.find_last_of("/\\") + 1);
  }

  asio::io_context io{1};
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::socket peer{io};
  std::FILE* logFile = std::tmpfile();
  Logger logger{logFile};
  Server server{io.get_executor()};
  std::vector<Command> commands;
  std::vector<LogLine> lost;
};

TEST_F(ServerLinkTest, CommandsAreHandedOverInOrderAndTheReaderReadsOn) {
  send("==EVENT:image====END====EVENT:close====END====EVENT:image====END====EVENT:camera-id====END==");
  std::string answer(std::string_view("==EVENT:camera-id==cam-7==END==").size(), '\0');
  asio::error_code ec;
  ASSERT_TRUE(runUntil(io, [&] { return peer.available(ec) >= answer.size(); }));
  asio::read(peer, asio::buffer(answer));
  EXPECT_EQ(answer, "==EVENT:camera-id==cam-7==END==");
  EXPECT_EQ(commands, (std::vector<Command>{Command::kImage, Command::kClose, Command::kImage}));
  EXPECT_TRUE(lost.empty());
}

struct Loss {
  const char* name;
  bool reset;  // a reset (RST) rather than an orderly close
  const char* line;
  friend void PrintTo(const Loss& l, std::ostream* os) { *os << l.name; }
};

class LostLink : public ServerLinkTest, public ::testing::WithParamInterface<Loss> {};

TEST_P(LostLink, IsToldOnceWithItsLineAndSendsNothingMore) {
  if (GetParam().reset) peer.set_option(asio::socket_base::linger(true, 0));
  peer.close();
  ASSERT_TRUE(runUntil(io, [&] { return !lost.empty(); }));
  server.Emit("pin", "1");  // after the loss: neither written nor told again
  io.restart();
  io.poll();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].message, GetParam().line);
  EXPECT_EQ(fileOf(lost[0]), "server.cpp");  // the fatal line names where the link found it
  EXPECT_FALSE(server.Up());
  EXPECT_EQ(server.Backlog(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, LostLink,
                         ::testing::Values(Loss{"closed", false, "server data receive errorEnd of file"},
                                           Loss{"reset", true,
                                                "server data receive errorConnection reset by peer"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A write that fails is found inside Emit: the owner hears of it from the loop, not from within
// the Emit (whose caller, the camera's reader, is in the middle of its own work).
TEST_F(ServerLinkTest, AFailedWriteIsToldFromTheLoopNamingItsEvent) {
  peer.set_option(asio::socket_base::linger(true, 0));
  peer.close();  // a reset: the next write on the link fails at once
  server.Emit("image", std::string(100, 'x'));
  EXPECT_TRUE(lost.empty());
  ASSERT_TRUE(runUntil(io, [&] { return !lost.empty(); }));
  io.restart();
  io.poll();  // the reader finds the reset too; the owner is not told twice
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].message, "Failed to emit on event: image.");
  EXPECT_EQ(fileOf(lost[0]), "server.cpp");
}

}  // namespace
}  // namespace vrqnd
