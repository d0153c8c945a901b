// Side-by-side: the bridge and a plain user-space relay (socat with 64 KiB buffers) carrying
// the same camera stream to the same sink, on loopback. Prints one table of medians with
// bridge/relay ratios, then the camera row: a typical camera's pace, with CPU per frame, system
// calls per frame (counted by strace in a window of its own) and private dirty memory; then the
// video rows: pictures as an encoder makes them, each written as one burst, with CPU per
// camera-second, system calls and wake-ups per picture and the delay of a picture's last packet.
//
//   bridge_bench --bridge build/vr-qnd [--repeat 3] [--seconds 3] [--only NAME] [--no-trace]
//                [--wrap "COMMAND ARGS"]
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_rig.hpp"
#include "support/test_certs.hpp"
#include "support/tls_terminator.hpp"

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
using vrqnd::testing::privateDirtyKiBOf;

struct Workload {
  std::string name;
  std::size_t payload;  // RTP packet bytes per frame
  double rate;          // frames/s; 0: as fast as the path takes them
  bool tls = false;     // the link to the sink is TLS, ended by stunnel4 in front of the sink
  double fps = 0;       // video: pictures per second (payload and rate then do not apply)
  double mbit = 0;      // video: megabits a second

  bool video() const { return fps > 0; }
};

// For the TLS rows: a CA made here, the sink's certificate for 127.0.0.1, and the CA's file
// both forwarders trust. Made once.
struct TlsSink {
  vrqnd::testing::TestCA ca{"vr-qnd bench CA"};
  vrqnd::testing::TestCert cert = ca.issue({.commonName = "bench sink", .names = {"127.0.0.1"}});
  std::string dir, caFile;
  TlsSink() {
    dir = (std::filesystem::temp_directory_path() / "vrqnd-bench-tls-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    caFile = dir + "/ca.pem";
    std::ofstream(caFile) << ca.cert().certPem;
  }
  ~TlsSink() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // stunnel4 on 127.0.0.1 in front of the plain sink on `port`.
  std::unique_ptr<vrqnd::testing::TlsTerminator> front(int port) const {
    return std::make_unique<vrqnd::testing::TlsTerminator>(
        vrqnd::testing::TlsTerminator::Options{.backendPort = port, .serverCert = cert, .clientCa = nullptr});
  }
};

const TlsSink& tlsSink() {
  static const TlsSink made;
  return made;
}

struct Figures {
  double mbps = 0;              // payload MB/s at the sink
  double fps = 0;               // frames/s at the sink
  double cpuPerGb = 0;          // CPU seconds of the forwarding process per GB delivered
  double cpuPer1000 = 0;        // CPU seconds of the forwarding process per 1,000 frames delivered
  double peakRssMb = 0;         // of the forwarding process
  double dirtyMb = 0;           // its private dirty memory at the end of the window
  double p50ms = 0, p99ms = 0;  // camera write -> sink receipt
  double callsPerFrame = 0;     // system calls per frame delivered, in the traced window
  std::string calls;            // the most frequent of them, per frame (video: per picture)
  // Video: CPU seconds per second of one camera's stream, pictures/s at the sink, the delay
  // of each picture's last packet, system calls and wake-ups per picture in the traced window.
  double cpuPerCameraSecond = 0;
  double picturesPerSecond = 0;
  double pictureP50ms = 0, picture99ms = 0;
  double callsPerPicture = 0, wakeupsPerPicture = 0;
  double sleepsPerPicture = 0;  // voluntary context switches per picture, untraced
  double instructions = 0;  // under callgrind: user-space instructions per picture (video) or frame
};

// The relay (or strace) process, killed and reaped on destruction.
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
  // Ends it with `signal` and waits for it.
  void finish(int signal) {
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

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

// Where callgrind's counts go, when the forwarders run under it (--callgrind DIR).
std::string profileDir;
// Where `perf record` writes each forwarder's profile of the measured window (--perf DIR).
std::string perfDir;

int run(const std::string& command) { return std::system(command.c_str()); }

// Times the process went to sleep of its own accord (each one a wake-up later), all threads.
double sleepsOf(pid_t pid) {
  double sum = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::strtod(line.c_str() + 24, nullptr);
    }
  }
  return sum;
}

// The instructions callgrind counted in `pid` since its counters were last zeroed: dumped now,
// read from the newest dump file of that process.
double dumpInstructions(const std::string& name, pid_t pid) {
  if (run(fmt::format("callgrind_control -d {} >/dev/null 2>&1", pid)) != 0) return 0;
  const std::string prefix = fmt::format("{}.{}.", name, pid);
  std::filesystem::path newest;
  for (const auto& e : std::filesystem::directory_iterator(profileDir)) {
    const std::string file = e.path().filename().string();
    if (file.rfind(prefix, 0) != 0) continue;
    if (newest.empty() ||
        std::filesystem::last_write_time(e.path()) > std::filesystem::last_write_time(newest))
      newest = e.path();
  }
  std::ifstream in(newest);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
      return std::strtod(line.c_str() + line.find(':') + 1, nullptr);
  }
  return 0;
}

// Measures the steady window of a running path: payload bytes and frames at the sink, CPU
// of the forwarding process, delays of the frames that arrived in the window. Under callgrind,
// also the instructions per picture (video) or per frame in the window: `name` is its dump's.
Figures measure(FakeServer& server, pid_t forwarder, const Workload& w, double seconds,
                const std::string& name = {}) {
  const bool profiled = !profileDir.empty() && !name.empty();
  std::this_thread::sleep_for(profiled ? 3s : 1s);  // warm-up
  if (profiled) run(fmt::format("callgrind_control -z {} >/dev/null 2>&1", forwarder));
  const ServerStats a = server.stats();
  const double cpuA = cpuSecondsOf(forwarder);
  const double sleepsA = sleepsOf(forwarder);
  const auto t0 = Clock::now();
  std::optional<Child> perf;
  if (!perfDir.empty() && !name.empty()) {
    // Sampled on the CPU clock, which works where hardware counters are not offered.
    perf.emplace(std::vector<std::string>{"perf", "record", "-q", "-g", "-e", "cpu-clock", "-F", "25000",
                                          "-o", fmt::format("{}/{}-{}.data", perfDir, w.name, name), "-p",
                                          std::to_string(forwarder)});
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  if (perf) perf->finish(SIGINT);  // perf writes its file as it stops
  const ServerStats b = server.stats();
  const double cpuB = cpuSecondsOf(forwarder);
  const double sleepsB = sleepsOf(forwarder);
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  const double instructions = profiled ? dumpInstructions(name, forwarder) : 0;

  Figures f;
  const double frames = static_cast<double>(b.images - a.images);
  // Payload: the RTP packet inside each frame, without the 4-byte interleave header.
  const double payload = static_cast<double>(b.imageBytes - a.imageBytes) - 4.0 * frames;
  f.mbps = payload / dt / 1e6;
  f.fps = frames / dt;
  f.cpuPerGb = payload > 0 ? (cpuB - cpuA) / (payload / 1e9) : 0;
  f.cpuPer1000 = frames > 0 ? (cpuB - cpuA) / (frames / 1000) : 0;
  f.peakRssMb = static_cast<double>(peakResidentKiBOf(forwarder)) / 1024.0;
  f.dirtyMb = static_cast<double>(privateDirtyKiBOf(forwarder)) / 1024.0;
  f.cpuPerCameraSecond = (cpuB - cpuA) / dt;
  const double pictures = static_cast<double>(b.pictures - a.pictures);
  f.picturesPerSecond = pictures / dt;
  if (pictures > 0) f.sleepsPerPicture = (sleepsB - sleepsA) / pictures;
  if (profiled) {
    f.instructions =
        w.video() ? (pictures > 0 ? instructions / pictures : 0) : (frames > 0 ? instructions / frames : 0);
  }
  if (w.video() && b.pictureDelaysNs.size() > a.pictureDelaysNs.size()) {
    std::vector<std::uint64_t> window(
        b.pictureDelaysNs.begin() + static_cast<std::ptrdiff_t>(a.pictureDelaysNs.size()),
        b.pictureDelaysNs.end());
    f.pictureP50ms = percentile(window, 0.5);
    f.picture99ms = percentile(window, 0.99);
  }
  if (w.rate > 0 && b.delaysNs.size() > a.delaysNs.size()) {
    std::vector<std::uint64_t> window(b.delaysNs.begin() + static_cast<std::ptrdiff_t>(a.delaysNs.size()),
                                      b.delaysNs.end());
    f.p50ms = percentile(window, 0.5);
    f.p99ms = percentile(window, 0.99);
  }
  if (b.corrupt != 0 || b.gaps != 0 || b.reorders != 0) {
    fmt::print(stderr, "warning: {} corrupt, {} gaps, {} reorders in {}\n", b.corrupt, b.gaps, b.reorders, w.name);
  }
  return f;
}

// System calls of the forwarding process per frame delivered, over a window of its own so the
// tracing does not slow the measured one: `strace -c -f` attached for `seconds`.
void countCalls(FakeServer& server, pid_t forwarder, double seconds, Figures& f) {
  std::string dir = (std::filesystem::temp_directory_path() / "vrqnd-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string summary = dir + "/calls";
  Child tracer({"strace", "-c", "-f", "-qq", "-o", summary, "-p", std::to_string(forwarder)});
  // Frames are counted from the moment strace holds the process.
  const auto attached = [&] {
    std::ifstream in("/proc/" + std::to_string(forwarder) + "/status");
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("TracerPid:", 0) == 0) return std::strtol(l.c_str() + 10, nullptr, 10) != 0;
    }
    return false;
  };
  for (const auto until = Clock::now() + 10s; !attached() && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // every thread, not only the first
  const ServerStats from = server.stats();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const ServerStats to = server.stats();
  tracer.finish(SIGINT);  // strace writes its summary as it detaches
  const double frames = static_cast<double>(to.images - from.images);
  const double pictures = static_cast<double>(to.pictures - from.pictures);
  std::uint64_t wakeups = 0;
  std::ifstream in(summary);
  std::string line;
  std::vector<std::pair<std::uint64_t, std::string>> byName;
  std::uint64_t total = 0;
  while (std::getline(in, line)) {
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    std::istringstream fields(line);
    std::vector<std::string> t;
    for (std::string x; fields >> x;) t.push_back(x);
    if (t.size() < 5 || t.back() == "total" || t[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    const std::uint64_t calls = std::strtoull(t[3].c_str(), nullptr, 10);
    total += calls;
    byName.emplace_back(calls, t.back());
    // The calls that wait for the sockets: each return is a wake-up.
    static const std::set<std::string> kWaits = {"epoll_wait", "epoll_pwait", "epoll_pwait2", "select",
                                                 "pselect6",   "poll",        "ppoll"};
    if (kWaits.count(t.back()) != 0) wakeups += calls;
  }
  std::filesystem::remove_all(dir);
  if (frames <= 0 || total == 0) return;
  f.callsPerFrame = static_cast<double>(total) / frames;
  const double per = pictures > 0 ? pictures : frames;
  if (pictures > 0) {
    f.callsPerPicture = static_cast<double>(total) / pictures;
    f.wakeupsPerPicture = static_cast<double>(wakeups) / pictures;
  }
  std::sort(byName.rbegin(), byName.rend());
  for (std::size_t i = 0; i < byName.size() && i < 5; ++i) {
    f.calls += fmt::format("{}{} {:.2f}", i ? ", " : "", byName[i].second,
                           static_cast<double>(byName[i].first) / per);
  }
}

CameraOptions cameraFor(const Workload& w, bool raw) {
  CameraOptions o;
  o.stream.payloadSize = w.payload;
  o.stream.framesPerSecond = w.rate;
  o.stream.picturesPerSecond = w.fps;
  o.stream.bitrate = w.mbit * 1e6;
  o.raw = raw;
  o.password = "bench";
  return o;
}

// The bridge's side: the camera, and a sink that reads the bridge's messages by their frames'
// lengths, as it reads the relay's bare frames, so the sink's own cost does not decide which
// path looks faster.
vrqnd::testing::RigSetup bridgeSetup(const std::string& bridge, const Workload& w) {
  vrqnd::testing::RigSetup setup;
  setup.camera = cameraFor(w, false);
  setup.server.frameLengths = true;
  setup.config.cameraId = "bench";
  setup.config.password = "bench";
  setup.binary = bridge;
  if (!profileDir.empty()) {
    // The bridge under callgrind: a script that becomes it, so the process is the same.
    setup.binary = profileDir + "/bridge.sh";
    std::ofstream(setup.binary) << fmt::format(
        "#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file={}/bridge.%p {}\n", profileDir,
        bridge);
    std::filesystem::permissions(setup.binary, std::filesystem::perms::owner_all);
  }
  return setup;
}

// The bridge between a fresh camera and sink, with "image" sent and the first frame through.
struct BridgeRun : BridgeRig {
  BridgeRun(const std::string& bridge, const Workload& w) {
    vrqnd::testing::RigSetup setup = bridgeSetup(bridge, w);
    if (w.tls) {
      setup.config.extra = fmt::format(R"("server_tls": true, "server_tls_ca": "{}")", tlsSink().caFile);
      setup.serverFront = [this](int port) {
        terminator = tlsSink().front(port);
        return terminator->port();
      };
    }
    start(std::move(setup));
    wait(
        *server, [](const ServerStats& s) { return s.connected; }, "the bridge");
    server->sendEvent("image");
    wait(
        *server, [](const ServerStats& s) { return s.images > 0; }, "frames through the bridge");
  }
  ~BridgeRun() { bridge.reset(); }  // before the terminator, whose loss it would take for fatal

  std::unique_ptr<vrqnd::testing::TlsTerminator> terminator;
};

Figures runBridge(const std::string& bridge, const Workload& w, double seconds, bool trace) {
  BridgeRun run(bridge, w);
  Figures f = measure(*run.server, run.bridge->pid(), w, seconds, "bridge");
  if (trace) countCalls(*run.server, run.bridge->pid(), seconds, f);
  return f;
}

Figures runRelay(const Workload& w, double seconds, bool trace) {
  FakeCamera camera(cameraFor(w, true));
  ServerOptions sink;
  sink.raw = true;
  FakeServer server(sink);
  std::unique_ptr<vrqnd::testing::TlsTerminator> terminator;
  // 64 KiB per read and write, the strongest plain relay of the same bytes; nodelay as the
  // bridge has it, so the relay's delay is not Nagle's. Over TLS it checks the sink's
  // certificate against the same CA as the bridge.
  std::string to = fmt::format("TCP:127.0.0.1:{},nodelay", server.port());
  if (w.tls) {
    terminator = tlsSink().front(server.port());
    to = fmt::format("OPENSSL:127.0.0.1:{},cafile={},nodelay", terminator->port(), tlsSink().caFile);
  }
  std::vector<std::string> argv = {
      "socat", "-u", "-b", "65536", fmt::format("TCP:127.0.0.1:{},nodelay", camera.port()), to};
  if (!profileDir.empty()) {
    argv.insert(argv.begin(), {"valgrind", "--tool=callgrind",
                               fmt::format("--callgrind-out-file={}/relay.%p", profileDir)});
  }
  Child child(argv);
  wait(
      server, [](const ServerStats& s) { return s.images > 0; }, "frames through the relay");
  Figures f = measure(server, child.pid(), w, seconds, "relay");
  if (trace) countCalls(server, child.pid(), seconds, f);
  return f;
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
  bool traceCalls = true;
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
    else if (a == "--no-trace")
      traceCalls = false;
    else if (a == "--callgrind")
      profileDir = next();
    else if (a == "--perf")
      perfDir = next();
    else {
      fmt::print(stderr,
                 "usage: bridge_bench --bridge PATH [--repeat N] [--seconds S] [--only NAME[,NAME...]] "
                 "[--no-trace]\n"
                 "                    [--callgrind DIR] [--perf DIR]\n");
      return 2;
    }
  }
  if (bridge.empty()) {
    fmt::print(stderr, "--bridge is required\n");
    return 2;
  }
  vrqnd::testing::writeOutProgram(bridge);  // its code pages are not its memory
  signal(SIGPIPE, SIG_IGN);
  for (std::string* dir : {&profileDir, &perfDir}) {
    if (dir->empty()) continue;
    std::filesystem::create_directories(*dir);
    *dir = std::filesystem::absolute(*dir).string();
  }
  // --only takes a comma-separated list.
  std::set<std::string> chosen;
  for (std::size_t at = 0; !only.empty() && at != std::string::npos;) {
    const std::size_t comma = only.find(',', at);
    chosen.insert(only.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    at = comma == std::string::npos ? comma : comma + 1;
  }

  // The camera row: 1250-byte frames at 400/s, about 4 Mbit/s, what a typical camera sends.
  const std::vector<Workload> workloads = {
      {"fast-200", 200, 0},
      {"fast-1400", 1400, 0},
      {"fast-8192", 8192, 0},
      {"fast-65535", 65535, 0},
      {"paced-1400@2000", 1400, 2000},
      {"camera-1250@400", 1250, 400},
      {"tls-1400", 1400, 0, true},
      {"tls-65535", 65535, 0, true},
      // Video as cameras send it: a typical main stream, a 4K main stream, a sub stream.
      {"video-4M-25", 0, 0, false, 25, 4},
      {"video-16M-30", 0, 0, false, 30, 16},
      {"video-1M-15", 0, 0, false, 15, 1},
  };
  auto isCamera = [](const Workload& w) { return w.name.rfind("camera", 0) == 0; };
  auto isPaced = [&](const Workload& w) { return isCamera(w) || w.video(); };

  using Series = std::map<std::string, std::vector<double>>;
  auto add = [](Series& m, const Figures& f) {
    m["mbps"].push_back(f.mbps);
    m["fps"].push_back(f.fps);
    m["cpu"].push_back(f.cpuPerGb);
    m["cpu1000"].push_back(f.cpuPer1000);
    m["rss"].push_back(f.peakRssMb);
    m["dirty"].push_back(f.dirtyMb);
    m["p50"].push_back(f.p50ms);
    m["p99"].push_back(f.p99ms);
    m["cpuSecond"].push_back(f.cpuPerCameraSecond);
    m["pps"].push_back(f.picturesPerSecond);
    m["pic50"].push_back(f.pictureP50ms);
    m["pic99"].push_back(f.picture99ms);
    m["sleeps"].push_back(f.sleepsPerPicture);
    if (f.instructions > 0) m["instructions"].push_back(f.instructions);
    if (f.callsPerFrame > 0) m["calls"].push_back(f.callsPerFrame);
    if (f.callsPerPicture > 0) m["callsPerPicture"].push_back(f.callsPerPicture);
    if (f.wakeupsPerPicture > 0) m["wakeups"].push_back(f.wakeupsPerPicture);
  };
  struct CameraRow {
    Series br, rel;
    std::string brCalls, relCalls;
  };
  std::optional<CameraRow> camera;
  std::vector<std::pair<Workload, CameraRow>> videos;

  fmt::print("{:<17} {:>4} | {:>8} {:>8} {:>5} | {:>9} {:>9} {:>5} | {:>9} {:>10} {:>5} | {:>6} {:>6} | {:>7} {:>7} | {:>13} {:>13}\n",
             "workload", "runs", "MB/s br", "MB/s rel", "ratio", "fps br", "fps rel", "ratio", "cpu/GB br",
             "cpu/GB rel", "ratio", "RSS br", "RSS rl", "dirty br", "dirty rl", "p50/p99 br ms", "p50/p99 rel ms");
  for (const auto& w : workloads) {
    if (!chosen.empty() && chosen.count(w.name) == 0) continue;
    Series br, rel;
    std::string brCalls, relCalls;
    for (int r = 0; r < repeat; ++r) {
      // Calls are counted in the first round only: one traced window each is enough.
      const bool trace = traceCalls && profileDir.empty() && isPaced(w) && r == 0;
      const double window = isCamera(w) ? std::max(seconds, 5.0)
                            : w.video() ? std::max(seconds, 8.0)
                                        : seconds;
      const Figures fb = runBridge(bridge, w, window, trace);
      const Figures fr = runRelay(w, window, trace);
      add(br, fb);
      add(rel, fr);
      if (trace) {
        brCalls = fb.calls;
        relCalls = fr.calls;
      }
    }
    const auto b = [&](const char* k) { return median(br[k]); };
    const auto l = [&](const char* k) { return median(rel[k]); };
    fmt::print(
        "{:<17} {:>4} | {:>8.1f} {:>8.1f} {:>5} | {:>9.0f} {:>9.0f} {:>5} | {:>9.3f} {:>10.3f} {:>5} | "
        "{:>6.1f} {:>6.1f} | {:>7.2f} {:>7.2f} | {:>13} {:>13}\n",
        w.name, repeat, b("mbps"), l("mbps"), ratio(b("mbps"), l("mbps")), b("fps"), l("fps"),
        ratio(b("fps"), l("fps")), b("cpu"), l("cpu"), ratio(b("cpu"), l("cpu")), b("rss"), l("rss"),
        b("dirty"), l("dirty"),
        w.video()    ? fmt::format("{:.3f}/{:.3f}", b("pic50"), b("pic99"))
        : w.rate > 0 ? fmt::format("{:.3f}/{:.3f}", b("p50"), b("p99"))
                     : "-",
        w.video()    ? fmt::format("{:.3f}/{:.3f}", l("pic50"), l("pic99"))
        : w.rate > 0 ? fmt::format("{:.3f}/{:.3f}", l("p50"), l("p99"))
                     : "-");
    std::fflush(stdout);
    if (isCamera(w)) camera = CameraRow{br, rel, brCalls, relCalls};
    if (w.video()) videos.emplace_back(w, CameraRow{br, rel, brCalls, relCalls});
  }
  if (camera) {
    const auto b = [&](const char* k) { return median(camera->br[k]); };
    const auto l = [&](const char* k) { return median(camera->rel[k]); };
    fmt::print("\ncamera row (1250-byte frames at 400/s), medians of {} runs:\n", repeat);
    fmt::print("  CPU s per 1,000 frames   bridge {:.4f}  relay {:.4f}  ratio {}\n", b("cpu1000"), l("cpu1000"),
               ratio(b("cpu1000"), l("cpu1000")));
    fmt::print("  system calls per frame   bridge {:.2f}  relay {:.2f}  (strace -c -f, separate window)\n",
               b("calls"), l("calls"));
    fmt::print("    bridge: {}\n    relay:  {}\n", camera->brCalls, camera->relCalls);
    fmt::print("  private dirty memory     bridge {:.2f} MiB  relay {:.2f} MiB\n", b("dirty"), l("dirty"));
    fmt::print("  delay p50/p99            bridge {:.3f}/{:.3f} ms  relay {:.3f}/{:.3f} ms\n", b("p50"), b("p99"),
               l("p50"), l("p99"));
    std::fflush(stdout);
  }
  for (const auto& [w, row] : videos) {
    const auto b = [&](const char* k) { return median(row.br.at(k)); };
    const auto l = [&](const char* k) { return median(row.rel.at(k)); };
    const auto has = [&](const Series& m, const char* k) { return m.count(k) != 0 && !m.at(k).empty(); };
    fmt::print("\n{} ({} Mbit/s, {:g} pictures/s, one burst each), medians of {} runs:\n", w.name, w.mbit,
               w.fps, repeat);
    fmt::print("  pictures/s at the sink   bridge {:.1f}  relay {:.1f}\n", b("pps"), l("pps"));
    fmt::print("  CPU ms per camera-second bridge {:.3f}  relay {:.3f}  ratio {}\n", 1e3 * b("cpuSecond"),
               1e3 * l("cpuSecond"), ratio(b("cpuSecond"), l("cpuSecond")));
    if (has(row.br, "callsPerPicture") && has(row.rel, "callsPerPicture")) {
      fmt::print("  system calls per picture bridge {:.2f}  relay {:.2f}  (strace -c -f, separate window)\n",
                 b("callsPerPicture"), l("callsPerPicture"));
      fmt::print("  wake-ups per picture     bridge {:.2f}  relay {:.2f}\n",
                 has(row.br, "wakeups") ? b("wakeups") : 0.0, has(row.rel, "wakeups") ? l("wakeups") : 0.0);
      fmt::print("    bridge: {}\n    relay:  {}\n", row.brCalls, row.relCalls);
    }
    fmt::print(
        "  sleeps per picture       bridge {:.2f}  relay {:.2f}  (voluntary context switches, untraced)\n",
        b("sleeps"), l("sleeps"));
    if (has(row.br, "instructions") && has(row.rel, "instructions")) {
      fmt::print(
          "  instructions per picture bridge {:.0f}  relay {:.0f}  ratio {}  (callgrind, user space)\n",
          b("instructions"), l("instructions"), ratio(b("instructions"), l("instructions")));
    }
    fmt::print("  last packet's delay p50/p99  bridge {:.3f}/{:.3f} ms  relay {:.3f}/{:.3f} ms\n", b("pic50"),
               b("pic99"), l("pic50"), l("pic99"));
    fmt::print("  private dirty memory     bridge {:.2f} MiB  relay {:.2f} MiB\n", b("dirty"), l("dirty"));
    std::fflush(stdout);
  }
  if (chosen.empty() || chosen.count("stall") != 0) runStall(bridge);
  return 0;
}
