// The health and metrics endpoint of the real process, asked over loopback while frames flow,
// and what bad clients cannot do to it or to the stream.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ops/endpoint.hpp"
#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_test.hpp"
#include "support/http_client.hpp"

namespace vrqnd {
namespace {

using namespace std::chrono_literals;
using namespace peers;
using testing::ask;
using testing::AttackOptions;
using testing::Client;
using testing::eventually;
using testing::get;
using testing::HttpAttack;
using testing::kWait;
using testing::parseReply;
using testing::Reply;
using testing::series;

// The TCP sockets the process listens on, as "address:port" in /proc's hexadecimal form.
std::set<std::string> listeningSockets(pid_t pid) {
  // Two steps are needed because /proc/net lists sockets without their owner: first the inodes of
  // the sockets this process holds open, then the listening entries that have one of those inodes.
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fdDir.c_str())) {
    while (dirent* entry = readdir(dir)) {
      char target[256];
      const std::string link = fdDir + "/" + entry->d_name;
      // readlink adds no terminator, so the string is built from the returned length. Entries that
      // are not links, such as "." and "..", give -1 and are skipped.
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string t(target, static_cast<std::size_t>(n));
      // Cuts the number out of the link text: "socket:[12345]" has 14 characters, so 5 are taken
      // from position 8 on.
      if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(dir);
  }
  std::set<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The inode is the tenth field. The queue sizes, and likewise the timer and its expiry, are
      // joined by a colon and read as one word each, so changing the number of variables here
      // would shift the inode.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // 0A is the kernel's number for the LISTEN state. Connected sockets, such as the bridge's
      // own link to the server, are thus left out.
      if (state == "0A" && inodes.count(inode) != 0) listening.insert(local);
    }
  }
  return listening;
}

// Four upper-case digits with leading zeros, the way /proc prints ports: 9464 becomes 24F8.
std::string hexPort(int port) {
  char out[8];
  std::snprintf(out, sizeof out, "%04X", port);
  return out;
}

class Endpoint : public testing::BridgeTest {
 protected:
  // Hides BridgeTest::start so that each test of this fixture gets an endpoint on a free port. The
  // port is kept in the member because metrics and the tests connect to it; nullopt starts the
  // bridge without a camera.
  void start(std::optional<CameraOptions> cameraOptions = CameraOptions{}) {
    port = testing::unusedLoopbackPort();
    testing::RigSetup setup{.camera = std::move(cameraOptions)};
    setup.config.metricsPort = port;
    BridgeTest::start(std::move(setup));
  }

  std::string metrics() {
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    const Reply r = get(port, "/metrics");
    EXPECT_EQ(r.status, 200) << r.head;
    return r.body;
  }

  // Frames keep reaching the server, whole and in order.
  void expectStreamIntact() {
    const auto before = server->stats().rtpFrames;
    EXPECT_TRUE(serverSees([&](const ServerStats& s) { return s.rtpFrames > before + 50; }));
    EXPECT_TRUE(testing::streamIntact(server->stats()));
  }

  int port = 0;
};

TEST_F(Endpoint, AnswersEachPath) {
  start(std::nullopt);
  // A query is ignored when the path is matched, but otherwise the match is exact: /HEALTHZ and
  // /metrics/extra are not found. A known path with a wrong method gives 405, not 404.
  const struct {
    std::string request;
    int status;
    std::string body;  // exactly, unless empty
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", 200, "ok\n"},
      {"GET /healthz?verbose HTTP/1.0\r\n\r\n", 200, "ok\n"},
      {"GET / HTTP/1.1\r\n\r\n", 404, "not found\n"},
      {"GET /metrics/extra HTTP/1.1\r\n\r\n", 404, "not found\n"},
      {"GET /HEALTHZ HTTP/1.1\r\n\r\n", 404, "not found\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, "only GET and HEAD\n"},
  };
  for (const auto& c : cases) {
    const Reply r = ask(port, c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    // The line ends on both sides make this match a whole header line, not a part of one.
    EXPECT_NE(r.head.find("\r\nConnection: close\r\n"), std::string::npos) << c.request;
  }
  // HEAD must give the status and headers of the matching GET with the body left out.
  const Reply head = ask(port, "HEAD /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
}

TEST_F(Endpoint, MetricsCountWhileFramesFlowAndFollowImageAndClose) {
  CameraOptions options;
  options.stream.framesPerSecond = 500;
  start(options);
  // Appended to a metric name, this gives the full name of a sample as it stands in the text.
  const std::string label = "{camera_id=\"cam-test\"}";

  // Taken before any "image": the series must be there from the start with value 0, not appear
  // with the first frame.
  const std::string idle = metrics();
  EXPECT_EQ(series(idle, "vrqnd_frames_forwarded_total" + label), 0.0) << idle;
  EXPECT_EQ(series(idle, "vrqnd_forwarding" + label), 0.0);
  EXPECT_EQ(series(idle, "vrqnd_camera_session_up" + label), 0.0);
  EXPECT_EQ(series(idle, "vrqnd_info{camera_id=\"cam-test\",version=\"" VRQND_VERSION "\"}"), 1.0) << idle;
  // For these the test asks just that a sample exists, whatever its value.
  for (const char* name : {"vrqnd_bytes_forwarded_total", "vrqnd_camera_sessions_resumed_total",
                           "vrqnd_frames_waiting", "vrqnd_last_frame_age_seconds"}) {
    EXPECT_TRUE(series(idle, name + label).has_value()) << name;
  }
  // Every sample line carries the camera's label.
  std::istringstream lines(idle);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("#")) {
      EXPECT_NE(line.find("camera_id=\"cam-test\""), std::string::npos) << line;
    }
  }
  EXPECT_EQ(idle.find("secret"), std::string::npos) << "the camera's password";

  server->sendEvent("image");
  // The server can count only what the bridge has already passed on, so once it has seen 50 frames
  // the bridge's own counter must show at least 50.
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.rtpFrames >= 50; }));
  const std::string first = metrics();
  ASSERT_TRUE(serverSees([&](const ServerStats& s) { return s.rtpFrames >= 200; }));
  const std::string second = metrics();

  EXPECT_EQ(series(first, "vrqnd_forwarding" + label), 1.0);
  EXPECT_EQ(series(first, "vrqnd_camera_session_up" + label), 1.0);
  // A missing series turns into -1, which fails the lower bound below instead of throwing.
  const double frames1 = series(first, "vrqnd_frames_forwarded_total" + label).value_or(-1);
  const double frames2 = series(second, "vrqnd_frames_forwarded_total" + label).value_or(-1);
  EXPECT_GE(frames1, 50);
  EXPECT_GT(frames2, frames1);
  EXPECT_GT(series(second, "vrqnd_bytes_forwarded_total" + label).value_or(-1),
            series(first, "vrqnd_bytes_forwarded_total" + label).value_or(-1));
  // 500 frames a second: the last one is seconds old at most, not minutes.
  EXPECT_LT(series(second, "vrqnd_last_frame_age_seconds" + label).value_or(1e9), 30.0);

  server->sendEvent("close");
  ASSERT_TRUE(cameraSees([](const CameraStats& s) { return s.teardowns == 1 && s.openConnections == 0; }));
  barrier();
  const std::string closed = metrics();
  EXPECT_EQ(series(closed, "vrqnd_forwarding" + label), 0.0);
  EXPECT_EQ(series(closed, "vrqnd_camera_session_up" + label), 0.0);
  // The two gauges fall back to 0 on close, but the counter keeps its total, which must agree
  // exactly with the frames the server counted.
  const double forwarded = series(closed, "vrqnd_frames_forwarded_total" + label).value_or(-1);
  EXPECT_EQ(forwarded, static_cast<double>(server->stats().images));
}

TEST_F(Endpoint, ListensOnLoopbackOnlyWhenAsked) {
  start(std::nullopt);
  EXPECT_EQ(listeningSockets(bridge->pid()), (std::set<std::string>{"0100007F:" + hexPort(port)}));
}

using NoEndpoint = testing::BridgeTest;

TEST_F(NoEndpoint, WithoutMetricsPortNothingListens) {
  start({.camera = std::nullopt});
  // The process does hold sockets here, but none in the listening state.
  EXPECT_EQ(listeningSockets(bridge->pid()), std::set<std::string>{});
}

struct BadSetting {
  const char* name;
  int port;  // 0: one the test holds, so the bridge cannot listen on it
  const char* host;
  std::string line;  // the fatal line, with "{}" for the port held
  friend void PrintTo(const BadSetting& c, std::ostream* os) { *os << c.name; }
};

// Built on BridgeTest and not on Endpoint, whose start would replace the port under test with a
// free one.
class EndpointSetting : public testing::BridgeTest, public ::testing::WithParamInterface<BadSetting> {};

TEST_P(EndpointSetting, ThatCannotListenIsFatalBeforeTheBridgeIsReady) {
  const BadSetting& c = GetParam();
  // A listener of the test's own, on a port of the kernel's choosing.
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 from the initializer, which makes bind pick a free one; getsockname then
  // tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A listening socket on the port makes the bridge's own attempt there fail with "Address already
  // in use".
  ASSERT_EQ(listen(held, 1), 0);
  socklen_t length = sizeof addr;
  getsockname(held, reinterpret_cast<sockaddr*>(&addr), &length);
  const int heldPort = ntohs(addr.sin_port);
  testing::RigSetup setup{.camera = std::nullopt};
  setup.config.metricsPort = c.port == 0 ? heldPort : c.port;
  setup.config.metricsHost = c.host;
  expectExit(1);

  // Starts the rig without asserting readiness, as the process has to exit before it gets that
  // far.
  BridgeRig::start(std::move(setup));

  EXPECT_EQ(bridge->waitExit(kWait), 1);
  std::string line = c.line;
  if (const auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, std::to_string(heldPort));
  EXPECT_EQ(bridge->countInLog("[VR-QND] " + line + "\n"), 1) << bridge->log();
  EXPECT_EQ(bridge->countInLog(testing::kReadyLine), 0) << bridge->log();
  // The listener is held until the bridge has exited, so the port cannot become free while the
  // bridge tries it.
  close(held);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointSetting,
    ::testing::Values(
        BadSetting{"port_taken", 0, "",
                   "metrics endpoint cannot listen on port {} of 127.0.0.1: Address already in use"},
        BadSetting{"port_too_large", 70000, "", "metrics_port 70000 is not a TCP port"},
        BadSetting{"negative_port", -1, "", "metrics_port -1 is not a TCP port"},
        BadSetting{"host_name", 9464, "localhost", "metrics_host \"localhost\" is not an IP address"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadInput {
  const char* name;
  std::string bytes;
  int status;  // the answer's; 0: closed without one
  friend void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }
};

// Inputs with zero bytes are given an explicit length, since a plain literal would end at the
// first one. The 9000 padding bytes exceed the 8192 allowed and give 431. A request without its
// closing blank line gets no answer, just a close, while the POST is refused for its method
// however large its body.
const BadInput kBadInputs[] = {
    {"tls_hello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), 400},
    {"binary_zeros", std::string(64, '\0'), 400},
    {"header_past_8_KiB", "GET /healthz HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n", 431},
    {"endless_request_line", std::string(100000, 'A'), 431},
    {"folded_header", "GET /healthz HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", 400},
    {"half_a_request_then_silence", "GET /healthz HTTP/1.1\r\nHost: a\r\n", 0},
    {"nothing_at_all", "", 0},
    {"large_body", "POST /metrics HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000000, 'b'),
     405},
};

class EndpointBadInput : public Endpoint, public ::testing::WithParamInterface<BadInput> {};

TEST_P(EndpointBadInput, IsRefusedWhileTheStreamGoesOnAndTheNextRequestIsAnswered) {
  const BadInput& c = GetParam();
  CameraOptions options;
  options.stream.framesPerSecond = 500;
  start(options);
  server->sendEvent("image");
  // Frames must be flowing before the bad input goes in, or the later stream check would prove
  // nothing about its effect.
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.rtpFrames >= 50; }));

  Client client(port);
  ASSERT_TRUE(client.connected());
  client.send(c.bytes);  // the endpoint may close before it has taken everything
  // An empty optional stands for a connection that was not closed in time; an empty string is a
  // close without an answer, expected as status 0.
  const std::optional<std::string> got = client.readToEnd();

  ASSERT_TRUE(got.has_value()) << "the endpoint kept the connection open";
  EXPECT_EQ(parseReply(*got).status, c.status) << *got;
  expectStreamIntact();
  EXPECT_EQ(get(port, "/healthz").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndpointBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// Three times the time a head may take, so no slowness of the machine can make it in time.
TEST_F(Endpoint, AHeadNotWholeWithinItsTimeIsNotAnswered) {
  start(std::nullopt);
  Client late(port);
  ASSERT_TRUE(late.send("GET /healthz HTTP/1.1\r\nHost: a\r\n"));
  std::this_thread::sleep_for(3 * OpsEndpoint::kRequestHeadTimeLimit);
  late.send("\r\n");  // may fail: the endpoint has closed

  const std::optional<std::string> got = late.readToEnd();

  ASSERT_TRUE(got.has_value()) << "the endpoint kept the connection open";
  EXPECT_EQ(*got, "");
  EXPECT_EQ(get(port, "/healthz").status, 200);
}

struct Attack {
  const char* name;
  AttackOptions options;
  friend void PrintTo(const Attack& c, std::ostream* os) { *os << c.name; }
};

class EndpointUnderAttack : public Endpoint, public ::testing::WithParamInterface<Attack> {};

// A liveness probe is asked once a second while hostile clients take every slot they can.
TEST_P(EndpointUnderAttack, AnswersEveryProbeAndTheStreamGoesOn) {
  constexpr int kProbes = 6;
  CameraOptions options;
  options.stream.framesPerSecond = 500;
  start(options);
  server->sendEvent("image");
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.rtpFrames >= 50; }));
  HttpAttack attack(port, GetParam().options);
  // In full swing: more connections than the endpoint has slots.
  ASSERT_TRUE(eventually([&] { return attack.opened() > OpsEndpoint::kMaxConnections; }, kWait));

  int answered = 0;
  for (int i = 0; i < kProbes; ++i) {
    const Reply r = get(port, "/healthz");
    EXPECT_EQ(r.status, 200) << "probe " << i << ": " << r.head;
    if (r.status == 200) ++answered;
    std::this_thread::sleep_for(1s);
  }

  std::printf(
      "%s: %d of %d probes answered; %llu attacking connections opened, %llu closed by the endpoint\n",
      GetParam().name, answered, kProbes, static_cast<unsigned long long>(attack.opened()),
      static_cast<unsigned long long>(attack.closedByEndpoint()));
  expectStreamIntact();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointUnderAttack,
    ::testing::Values(Attack{"held_at_100_a_second",
                             {.kind = AttackOptions::Kind::kHold, .connections = 600, .perSecond = 100}},
                      Attack{"twenty_clients_a_byte_a_second",
                             {.kind = AttackOptions::Kind::kSlow, .connections = 20}},
                      Attack{"a_thousand_idle", {.kind = AttackOptions::Kind::kHold, .connections = 1000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Endpoint, SixtyFourIdleConnectionsDoNotKeepItFromAnsweringOnceTheyClose) {
  CameraOptions options;
  options.stream.framesPerSecond = 500;
  start(options);
  server->sendEvent("image");
  ASSERT_TRUE(serverSees([](const ServerStats& s) { return s.rtpFrames >= 50; }));

  {
    // The clients live until the end of this block, where their destruction closes all 64
    // connections at once.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 64; ++i) {
      idle.push_back(std::make_unique<Client>(port));
      ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // Checked while the idle connections are still open: they may use up the endpoint, but not
    // hold up the stream.
    expectStreamIntact();
  }

  // Asked repeatedly, since the endpoint may need a moment to notice the closed connections before
  // it answers again.
  EXPECT_TRUE(eventually([&] { return get(port, "/healthz").status == 200; }, kWait));
  expectStreamIntact();
  const std::string text = metrics();
  // Comparing the optional itself makes a missing series a plain failure, with no value to unwrap.
  EXPECT_TRUE(series(text, "vrqnd_forwarding{camera_id=\"cam-test\"}") == 1.0) << text;
}

}  // namespace
}  // namespace vrqnd
