// Side-by-side: the bridge and a plain user-space relay (socat) carrying the same camera
// stream to the same sink, on loopback. Prints one table of medians with bridge/relay ratios.
//
//   bridge_bench --bridge build/vr-qnd [--repeat 3] [--seconds 3] [--only NAME]
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_rig.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vrqnd::peers::CameraOptions;
using vrqnd::peers::CameraStats;
using vrqnd::peers::FakeCamera;
using vrqnd::peers::FakeServer;
using vrqnd::peers::ServerOptions;
using vrqnd::peers::ServerStats;
using vrqnd::testing::BridgeRig;
using vrqnd::testing::cpuSecondsOf;
using vrqnd::testing::peakResidentKiBOf;

struct Workload {
  std::string name;
  std::size_t payload;  // RTP packet bytes per frame
  double rate;          // frames/s; 0: as fast as the path takes them
};

struct Figures {
  double mbps = 0;              // payload MB/s at the sink
  double fps = 0;               // frames/s at the sink
  double cpuPerGb = 0;          // user+sys seconds of the forwarding process per GB delivered
  double peakRssMb = 0;         // of the forwarding process
  double p50ms = 0, p99ms = 0;  // camera write -> sink receipt
};

// The relay process, killed and reaped on destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

double percentile(std::vector<std::uint64_t> v, double q) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

void wait(FakeServer& server, const std::function<bool(const ServerStats&)>& pred, const char* what) {
  if (!server.waitFor(pred, 20s)) throw std::runtime_error(std::string("timed out waiting for ") + what);
}

// Measures the steady window of a running path: payload bytes and frames at the sink, CPU
// of the forwarding process, delays of the frames that arrived in the window.
Figures measure(FakeServer& server, pid_t forwarder, const Workload& w, double seconds) {
  std::this_thread::sleep_for(1s);  // warm-up
  const ServerStats a = server.stats();
  const double cpuA = cpuSecondsOf(forwarder);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const ServerStats b = server.stats();
  const double cpuB = cpuSecondsOf(forwarder);
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();

  Figures f;
  const double frames = static_cast<double>(b.images - a.images);
  // Payload: the RTP packet inside each frame, without the 4-byte interleave header.
  const double payload = static_cast<double>(b.imageBytes - a.imageBytes) - 4.0 * frames;
  f.mbps = payload / dt / 1e6;
  f.fps = frames / dt;
  f.cpuPerGb = payload > 0 ? (cpuB - cpuA) / (payload / 1e9) : 0;
  f.peakRssMb = static_cast<double>(peakResidentKiBOf(forwarder)) / 1024.0;
  if (w.rate > 0 && b.delaysNs.size() > a.delaysNs.size()) {
    std::vector<std::uint64_t> window(b.delaysNs.begin() + static_cast<std::ptrdiff_t>(a.delaysNs.size()),
                                      b.delaysNs.end());
    f.p50ms = percentile(window, 0.5);
    f.p99ms = percentile(window, 0.99);
  }
  if (b.corrupt != 0 || b.gaps != 0) {
    fmt::print(stderr, "warning: {} corrupt, {} gaps in {}\n", b.corrupt, b.gaps, w.name);
  }
  return f;
}

CameraOptions cameraFor(const Workload& w, bool raw) {
  CameraOptions o;
  o.stream.payloadSize = w.payload;
  o.stream.framesPerSecond = w.rate;
  o.raw = raw;
  o.password = "bench";
  return o;
}

// The bridge between a fresh camera and sink, with "image" sent and the first frame through.
struct BridgeRun : BridgeRig {
  BridgeRun(const std::string& bridge, const Workload& w)
      : BridgeRig({.camera = cameraFor(w, false),
                   .config = {.cameraId = "bench", .password = "bench"},
                   .binary = bridge}) {
    wait(
        *server, [](const ServerStats& s) { return s.connected; }, "the bridge");
    server->sendEvent("image");
    wait(
        *server, [](const ServerStats& s) { return s.images > 0; }, "frames through the bridge");
  }
};

Figures runBridge(const std::string& bridge, const Workload& w, double seconds) {
  BridgeRun run(bridge, w);
  return measure(*run.server, run.bridge->pid(), w, seconds);
}

Figures runRelay(const Workload& w, double seconds) {
  FakeCamera camera(cameraFor(w, true));
  ServerOptions sink;
  sink.raw = true;
  FakeServer server(sink);
  // nodelay as the bridge has it, so the relay's delay is not Nagle's.
  Child child({"socat", "-u", fmt::format("TCP:127.0.0.1:{},nodelay", camera.port()),
               fmt::format("TCP:127.0.0.1:{},nodelay", server.port())});
  wait(
      server, [](const ServerStats& s) { return s.images > 0; }, "frames through the relay");
  return measure(server, child.pid(), w, seconds);
}

// The sink stops reading for 10 s while the camera keeps sending; "close" goes out during the
// stall, and the time until the camera sees TEARDOWN is taken.
void runStall(const std::string& bridge) {
  BridgeRun run(bridge, Workload{"stall", 1400, 0});
  FakeCamera& camera = *run.camera;
  FakeServer& server = *run.server;
  const auto peakRssMb = [&] { return static_cast<double>(run.bridge->peakResidentKiB()) / 1024.0; };
  const double rssBefore = peakRssMb();
  server.setReading(false);
  std::this_thread::sleep_for(9s);
  const auto sent = Clock::now();
  server.sendEvent("close");
  const bool torn = camera.waitFor([](const CameraStats& s) { return s.teardowns >= 1; }, 5s);
  const double closeMs = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  std::this_thread::sleep_for(1s);
  const double peak = peakRssMb();
  server.setReading(true);
  fmt::print("\nstalled sink (1400-byte frames as fast as possible, sink not reading for 10 s):\n");
  fmt::print("  bridge peak RSS before the stall {:.1f} MiB, during it {:.1f} MiB\n", rssBefore, peak);
  if (torn) {
    fmt::print("  \"close\" sent during the stall: TEARDOWN at the camera after {:.1f} ms\n", closeMs);
  } else {
    fmt::print("  \"close\" sent during the stall: no TEARDOWN within 5 s\n");
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : "-"; }

}  // namespace

int main(int argc, char** argv) {
  std::string bridge;
  int repeat = 3;
  double seconds = 3;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--bridge")
      bridge = next();
    else if (a == "--repeat")
      repeat = std::stoi(next());
    else if (a == "--seconds")
      seconds = std::stod(next());
    else if (a == "--only")
      only = next();
    else {
      fmt::print(stderr, "usage: bridge_bench --bridge PATH [--repeat N] [--seconds S] [--only NAME]\n");
      return 2;
    }
  }
  if (bridge.empty()) {
    fmt::print(stderr, "--bridge is required\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  const std::vector<Workload> workloads = {
      {"fast-200", 200, 0},     {"fast-1400", 1400, 0},          {"fast-8192", 8192, 0},
      {"fast-65535", 65535, 0}, {"paced-1400@2000", 1400, 2000},
  };

  fmt::print(
      "{:<17} {:>7} | {:>9} {:>9} {:>5} | {:>9} {:>9} {:>5} | {:>8} {:>8} {:>5} | {:>7} {:>7} | {:>13} "
      "{:>13}\n",
      "workload", "runs", "MB/s br", "MB/s rel", "ratio", "fps br", "fps rel", "ratio", "cpu/GB br",
      "cpu/GB rel", "ratio", "RSS br", "RSS rel", "p50/p99 br ms", "p50/p99 rel ms");
  for (const auto& w : workloads) {
    if (!only.empty() && w.name != only) continue;
    std::map<std::string, std::vector<double>> br, rel;
    for (int r = 0; r < repeat; ++r) {
      auto add = [](std::map<std::string, std::vector<double>>& m, const Figures& f) {
        m["mbps"].push_back(f.mbps);
        m["fps"].push_back(f.fps);
        m["cpu"].push_back(f.cpuPerGb);
        m["rss"].push_back(f.peakRssMb);
        m["p50"].push_back(f.p50ms);
        m["p99"].push_back(f.p99ms);
      };
      add(br, runBridge(bridge, w, seconds));
      add(rel, runRelay(w, seconds));
    }
    const auto b = [&](const char* k) { return median(br[k]); };
    const auto l = [&](const char* k) { return median(rel[k]); };
    fmt::print(
        "{:<17} {:>7} | {:>9.1f} {:>9.1f} {:>5} | {:>9.0f} {:>9.0f} {:>5} | {:>9.3f} {:>10.3f} {:>5} | "
        "{:>7.1f} {:>7.1f} | {:>13} {:>13}\n",
        w.name, repeat, b("mbps"), l("mbps"), ratio(b("mbps"), l("mbps")), b("fps"), l("fps"),
        ratio(b("fps"), l("fps")), b("cpu"), l("cpu"), ratio(b("cpu"), l("cpu")), b("rss"), l("rss"),
        w.rate > 0 ? fmt::format("{:.3f}/{:.3f}", b("p50"), b("p99")) : "-",
        w.rate > 0 ? fmt::format("{:.3f}/{:.3f}", l("p50"), l("p99")) : "-");
    std::fflush(stdout);
  }
  if (only.empty() || only == "stall") runStall(bridge);
  return 0;
}
