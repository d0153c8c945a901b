// N bridges on one host, each forwarding its own camera's stream to one sink, all on loopback;
// with --video, then the same N cameras through N plain relays (socat -u -b 65536) into the
// same sink, in the same run. Reports what the forwarders cost together and per camera, how
// many such cameras one core carries, and whether every stream stayed whole.
//
//   fleet_bench --bridge build/vr-qnd --streams N [--seconds S] [--video FPS --bitrate MBIT]
//               [--no-relay | --together]
// --together runs the N bridges and the N relays at the same time, each with cameras of its own,
// and measures both over the same seconds.
// Without --video each camera sends 1250-byte frames at 400/s (about 4 Mbit/s), bridges only.
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/fake_camera.hpp"
#include "support/bridge_process.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Awaited operations return their error code as a value instead of throwing, so a closed
// connection is an ordinary branch in the coroutines below.
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kPayload = 1250;
constexpr double kRate = 400;
// Streams one camera thread serves, and one sink thread reads.
constexpr std::size_t kStreamsPerThread = 64;
constexpr std::size_t kMaxDelays = 1'000'000;
// Bridges are started this many at a time, with this pause between.
constexpr std::size_t kStartStep = 50;
constexpr auto kStartPause = std::chrono::milliseconds(200);

std::uint64_t steadyNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// What one stream delivered, counted by the sink.
struct StreamCounts {
  std::uint64_t frames = 0, pictures = 0, gaps = 0, reorders = 0, corrupt = 0;
  std::uint64_t restarts = 0;  // a new RTP source (SSRC): the camera session was started again
  bool raw = false;  // it came through a relay: bare frames
};

// One sink for every forwarder, on a few threads: it sends "image" to each connection (a
// relay, which forwards one way only, never reads it), takes the messages (or, from a relay,
// whose first byte is a frame's '$', the bare frames) and checks each stream's RTP sequence and
// the delay of each picture's last packet.
class Sink {
 public:
  explicit Sink(std::size_t threads) : workers_(makeWorkers(threads)) {
    asio::co_spawn(workers_[0]->io, accept(), asio::detached);
    for (auto& w : workers_) w->thread = std::thread([&io = w->io] { io.run(); });
  }
  ~Sink() {
    for (auto& w : workers_) w->io.stop();
    for (auto& w : workers_) w->thread.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  struct Snapshot {
    std::vector<StreamCounts> streams;  // in the order they connected
    // Of pictures' last packets since the last snapshot, from bridges and from relays.
    std::vector<std::uint64_t> delaysNs[2];
    std::size_t streaming(bool raw) const {
      return static_cast<std::size_t>(std::count_if(
          streams.begin(), streams.end(), [&](const auto& c) { return c.frames > 0 && c.raw == raw; }));
    }
  };
  // The counts of the connections made since the last reset.
  Snapshot snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    Snapshot s;
    for (const auto& c : streams_) s.streams.push_back(c->counts);
    s.delaysNs[0].swap(delays_[0]);
    s.delaysNs[1].swap(delays_[1]);
    return s;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.clear();
    delays_[0].clear();
    delays_[1].clear();
  }

 private:
  struct Worker {
    asio::io_context io{1};
    // Runs until stopped, also while no connection of its own is open yet.
    asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
    std::thread thread;
  };
  static std::vector<std::unique_ptr<Worker>> makeWorkers(std::size_t n) {
    std::vector<std::unique_ptr<Worker>> workers;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, n); ++i)
      workers.push_back(std::make_unique<Worker>());
    return workers;
  }
  struct Stream {
    StreamCounts counts;
    bool haveSeq = false;
    std::uint16_t lastSeq = 0;
    std::uint32_t ssrc = 0;
  };

  asio::awaitable<void> accept() {
    for (std::size_t next = 0;; ++next) {
      auto& worker = *workers_[next % workers_.size()];
      auto [ec, socket] = co_await acceptor_.async_accept(worker.io, useTuple);
      if (ec) co_return;
      auto stream = std::make_shared<Stream>();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.push_back(stream);
      }
      asio::co_spawn(worker.io, serve(std::move(socket), stream), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<Stream> stream) {
    static constexpr std::string_view kImage = "==EVENT:image====END==";
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kImage), useTuple);
    if (wec) co_return;
    bool raw = false, known = false;
    std::vector<char> buf(1 << 20);
    std::size_t begin = 0, end = 0;
    std::vector<std::uint64_t> delays;
    for (;;) {
      if (begin == end) begin = end = 0;
      if (buf.size() - end < 128 * 1024) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data() + end, buf.size() - end), useTuple);
      if (ec) co_return;
      end += n;
      const std::uint64_t now = steadyNs();
      delays.clear();
      std::lock_guard<std::mutex> lock(mutex_);
      if (!known) {
        known = true;
        raw = buf[begin] == '$';
        stream->counts.raw = raw;
      }
      begin += parse({buf.data() + begin, end - begin}, raw, *stream, now, delays);
      auto& kept = delays_[raw ? 1 : 0];
      if (kept.size() + delays.size() <= kMaxDelays) kept.insert(kept.end(), delays.begin(), delays.end());
    }
  }

  // One interleaved frame: counts it, checks its sequence, notes a picture's last packet.
  static void frame(const unsigned char* p, std::size_t size, Stream& s, std::uint64_t now,
                    std::vector<std::uint64_t>& delays) {
    ++s.counts.frames;
    if (p[1] != 0 || size < 4 + 20) return;
    const unsigned char* r = p + 4;
    const auto seq = static_cast<std::uint16_t>(r[2] << 8 | r[3]);
    // A new session is a source of its own, numbered afresh: not a gap.
    const auto ssrc = static_cast<std::uint32_t>(r[8]) << 24 | static_cast<std::uint32_t>(r[9]) << 16 |
                      static_cast<std::uint32_t>(r[10]) << 8 | r[11];
    if (s.haveSeq && ssrc != s.ssrc) {
      ++s.counts.restarts;
      s.haveSeq = false;
    }
    s.ssrc = ssrc;
    if (s.haveSeq) {
      const auto ahead = static_cast<std::uint16_t>(seq - s.lastSeq);
      if (ahead == 0 || ahead >= 0x8000) {
        ++s.counts.reorders;
      } else if (ahead != 1) {
        ++s.counts.gaps;
      }
    }
    s.haveSeq = true;
    s.lastSeq = seq;
    if ((r[1] & 0x80) != 0) {
      ++s.counts.pictures;
      std::uint64_t sent = 0;
      for (int i = 0; i < 8; ++i) sent = sent << 8 | r[12 + i];
      if (sent <= now && now - sent < 60'000'000'000ull) delays.push_back(now - sent);
    }
  }

  // Whole messages (or bare frames) at the front of `in`; returns the bytes they take.
  static std::size_t parse(std::string_view in, bool raw, Stream& s, std::uint64_t now,
                           std::vector<std::uint64_t>& delays) {
    static constexpr std::string_view kHead = "==EVENT:", kEnd = "==END==", kImageHead = "==EVENT:image==";
    std::size_t at = 0;
    for (;;) {
      const std::string_view rest = in.substr(at);
      const auto* u = reinterpret_cast<const unsigned char*>(rest.data());
      if (raw) {
        if (rest.size() < 4) return at;
        const std::size_t size = 4u + (std::size_t{u[2]} << 8 | u[3]);
        if (u[0] != '$') {
          ++s.counts.corrupt;
          return in.size();  // out of step: give up on this connection's checks
        }
        if (rest.size() < size) return at;
        frame(u, size, s, now, delays);
        at += size;
        continue;
      }
      if (rest.size() < kImageHead.size() + 4) return at;
      if (rest.substr(0, kImageHead.size()) == kImageHead) {
        const auto* p = u + kImageHead.size();
        const std::size_t size = 4u + (std::size_t{p[2]} << 8 | p[3]);
        const std::size_t whole = kImageHead.size() + size + kEnd.size();
        if (rest.size() < whole) return at;
        if (p[0] != '$' || rest.substr(kImageHead.size() + size, kEnd.size()) != kEnd) {
          ++s.counts.corrupt;
          return in.size();
        }
        frame(p, size, s, now, delays);
        at += whole;
      } else if (rest.substr(0, kHead.size()) == kHead) {
        const std::size_t stop = rest.find(kEnd, kHead.size());
        if (stop == std::string_view::npos) return at;
        at += stop + kEnd.size();  // "pin", "camera-id"
      } else {
        ++s.counts.corrupt;
        return in.size();
      }
    }
  }

  std::vector<std::unique_ptr<Worker>> workers_;
  tcp::acceptor acceptor_{workers_[0]->io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::vector<std::uint64_t> delays_[2];
};

// A relay process, killed and reaped on destruction.
class Relay {
 public:
  Relay(std::uint16_t cameraPort, std::uint16_t sinkPort) {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string from = fmt::format("TCP:127.0.0.1:{},nodelay", cameraPort);
      const std::string to = fmt::format("TCP:127.0.0.1:{},nodelay", sinkPort);
      execlp("socat", "socat", "-u", "-b", "65536", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Relay() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// For an even count this is the upper of the two middle values: the third of four.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentileMs(std::vector<std::uint64_t> v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

std::string loadAverage() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "?";
  return fmt::format("{:.1f} {:.1f} {:.1f}", load[0], load[1], load[2]);
}

struct Options {
  std::string bridge;
  int streams = 50;
  double seconds = 10;
  double fps = 0, mbit = 0;  // video; 0: evenly paced frames
  bool relay = true;
  bool together = false;  // bridges and relays at the same time, not one after the other
};

struct PhaseFigures {
  std::string name;
  double unitsPerSecond = 0, expectedPerSecond = 0;  // pictures (video) or frames
  double cpuPercent = 0;                             // of one core, all forwarders
  double msPerCameraSecond = 0;
  double camerasPerCore = 0;
  double dirtyMedian = 0, dirtyMax = 0;  // MiB per instance
  std::size_t whole = 0, streams = 0;    // streams without gap, reorder or corruption
  std::uint64_t gaps = 0, reorders = 0, corrupt = 0, restarts = 0;
  std::size_t shortStreams = 0;  // streams that delivered under 90% of what was sent in the window
  double p50 = 0, p99 = 0;       // picture delay, ms
  double selfPercent = 0;        // the cameras' and sink's process
  std::string loadBefore, loadAfter;
};

// The forwarders measured as one: bridges, or relays.
struct Group {
  std::string name;
  bool raw = false;  // relays
  std::vector<pid_t> pids;
};

// Waits until every stream of every group flows, then measures one window for all of them: the
// forwarders' CPU, what the sink got from each stream, the pictures' delays.
std::optional<std::vector<PhaseFigures>> measure(Sink& sink, const std::vector<Group>& groups,
                                                 const Options& o) {
  const auto flowing = [&] {
    const Sink::Snapshot now = sink.snapshot();
    for (const Group& g : groups) {
      if (now.streaming(g.raw) < g.pids.size()) return false;
    }
    return true;
  };
  for (const auto until = Clock::now() + 120s; !flowing() && Clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  if (!flowing()) {
    const Sink::Snapshot now = sink.snapshot();
    for (const Group& g : groups)
      fmt::print(stderr, "{}: {} of {} streams flowing after 120 s\n", g.name, now.streaming(g.raw),
                 g.pids.size());
    return std::nullopt;
  }
  // Warm-up, until a whole second delivers every stream's rate and nothing waits behind: a
  // relay's camera streams from the moment it is connected, and with many relays starting at
  // once some sink connections follow seconds later, with a backlog to deliver first.
  const bool video = o.fps > 0;
  const double perStream = video ? o.fps : kRate;
  const auto unitsOf = [&](const StreamCounts& c) {
    return static_cast<double>(video ? c.pictures : c.frames);
  };
  std::this_thread::sleep_for(2s);
  for (const auto settleBy = Clock::now() + 60s; Clock::now() < settleBy;) {
    const Sink::Snapshot x = sink.snapshot();
    std::this_thread::sleep_for(1s);
    const Sink::Snapshot y = sink.snapshot();
    bool settled = true;
    for (const Group& g : groups) {
      double got = 0;
      for (std::size_t i = 0; i < y.streams.size() && i < x.streams.size(); ++i) {
        if (y.streams[i].raw == g.raw) got += unitsOf(y.streams[i]) - unitsOf(x.streams[i]);
      }
      const double expected = perStream * static_cast<double>(g.pids.size());
      settled = settled && std::abs(got - expected) <= 0.03 * expected &&
                (!video || percentileMs(y.delaysNs[g.raw ? 1 : 0], 0.99) < 20);
    }
    if (settled) break;
  }
  const auto cpuOf = [](const Group& g) {
    double sum = 0;
    for (pid_t p : g.pids) sum += vrqnd::testing::cpuSecondsOf(p);
    return sum;
  };
  const std::string loadBefore = loadAverage();
  const Sink::Snapshot a = sink.snapshot();
  std::vector<double> cpuA;
  for (const Group& g : groups) cpuA.push_back(cpuOf(g));
  const double selfA = vrqnd::testing::cpuSecondsOf(getpid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const Sink::Snapshot b = sink.snapshot();
  std::vector<double> cpuB;
  for (const Group& g : groups) cpuB.push_back(cpuOf(g));
  const double selfB = vrqnd::testing::cpuSecondsOf(getpid());
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();

  std::vector<PhaseFigures> out;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const Group& g = groups[k];
    PhaseFigures f;
    f.name = g.name;
    f.loadBefore = loadBefore;
    f.loadAfter = loadAverage();
    double units = 0;
    for (std::size_t i = 0; i < b.streams.size(); ++i) {
      const StreamCounts& s = b.streams[i];
      if (s.raw != g.raw) continue;
      const StreamCounts before = i < a.streams.size() ? a.streams[i] : StreamCounts{};
      const double got = unitsOf(s) - unitsOf(before);
      units += got;
      ++f.streams;
      if (got < 0.9 * perStream * dt) ++f.shortStreams;
      f.gaps += s.gaps;
      f.reorders += s.reorders;
      f.corrupt += s.corrupt;
      f.restarts += s.restarts;
      f.whole += s.gaps == 0 && s.reorders == 0 && s.corrupt == 0;
    }
    const double cpu = cpuB[k] - cpuA[k];
    f.unitsPerSecond = units / dt;
    f.expectedPerSecond = perStream * static_cast<double>(g.pids.size());
    f.cpuPercent = 100.0 * cpu / dt;
    f.msPerCameraSecond = 1e3 * cpu / dt / static_cast<double>(g.pids.size());
    f.camerasPerCore = f.msPerCameraSecond > 0 ? 1e3 / f.msPerCameraSecond : 0;
    std::vector<double> dirty;
    for (pid_t p : g.pids)
      dirty.push_back(static_cast<double>(vrqnd::testing::privateDirtyKiBOf(p)) / 1024.0);
    f.dirtyMedian = median(dirty);
    f.dirtyMax = *std::max_element(dirty.begin(), dirty.end());
    if (video) {
      f.p50 = percentileMs(b.delaysNs[g.raw ? 1 : 0], 0.5);
      f.p99 = percentileMs(b.delaysNs[g.raw ? 1 : 0], 0.99);
    }
    f.selfPercent = 100.0 * (selfB - selfA) / dt;
    out.push_back(f);
  }
  return out;
}

vrqnd::peers::CameraOptions cameraOptions(const Options& o, bool raw) {
  vrqnd::peers::CameraOptions c;
  c.password = "fleet";
  c.raw = raw;
  if (o.fps > 0) {
    c.stream.picturesPerSecond = o.fps;
    c.stream.bitrate = o.mbit * 1e6;
  } else {
    c.stream.payloadSize = kPayload;
    c.stream.framesPerSecond = kRate;
  }
  return c;
}

// Cameras: one thread serves kStreamsPerThread streams; each stream is a connection of its own.
std::vector<std::unique_ptr<vrqnd::peers::FakeCamera>> startCameras(const Options& o, bool raw) {
  std::vector<std::unique_ptr<vrqnd::peers::FakeCamera>> cameras;
  const std::size_t n = (static_cast<std::size_t>(o.streams) + kStreamsPerThread - 1) / kStreamsPerThread;
  for (std::size_t i = 0; i < n; ++i)
    cameras.push_back(std::make_unique<vrqnd::peers::FakeCamera>(cameraOptions(o, raw)));
  return cameras;
}

void print(const std::vector<PhaseFigures>& phases, const Options& o) {
  const bool video = o.fps > 0;
  const char* unit = video ? "pictures" : "frames";
  auto row = [&](const char* label, auto cell) {
    std::string line = fmt::format("  {:<30}", label);
    for (const auto& p : phases) line += fmt::format(" {:>26}", cell(p));
    fmt::print("{}\n", line);
  };
  std::string head = fmt::format("  {:<30}", "");
  for (const auto& p : phases) head += fmt::format(" {:>26}", p.name);
  fmt::print("{}\n", head);
  row(fmt::format("{} delivered /s", unit).c_str(), [](const PhaseFigures& p) {
    return fmt::format("{:.0f} of {:.0f}", p.unitsPerSecond, p.expectedPerSecond);
  });
  row("CPU, all forwarders",
      [](const PhaseFigures& p) { return fmt::format("{:.1f}% of a core", p.cpuPercent); });
  row("CPU per camera-second",
      [](const PhaseFigures& p) { return fmt::format("{:.3f} ms", p.msPerCameraSecond); });
  row("cameras per core", [](const PhaseFigures& p) { return fmt::format("{:.0f}", p.camerasPerCore); });
  row("private dirty median/max",
      [](const PhaseFigures& p) { return fmt::format("{:.2f}/{:.2f} MiB", p.dirtyMedian, p.dirtyMax); });
  row("streams whole", [](const PhaseFigures& p) { return fmt::format("{} of {}", p.whole, p.streams); });
  row("gaps, reorders, corrupt",
      [](const PhaseFigures& p) { return fmt::format("{}, {}, {}", p.gaps, p.reorders, p.corrupt); });
  row("camera sessions started again", [](const PhaseFigures& p) { return fmt::format("{}", p.restarts); });
  row("streams under 90% of rate", [](const PhaseFigures& p) { return fmt::format("{}", p.shortStreams); });
  if (video) {
    row("last packet's delay p50/p99",
        [](const PhaseFigures& p) { return fmt::format("{:.3f}/{:.3f} ms", p.p50, p.p99); });
  }
  row("cameras and sink (this process)",
      [](const PhaseFigures& p) { return fmt::format("{:.1f}% of a core", p.selfPercent); });
  row("load average at start, end",
      [](const PhaseFigures& p) { return fmt::format("{} | {}", p.loadBefore, p.loadAfter); });
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--bridge")
      o.bridge = next();
    else if (a == "--streams")
      o.streams = std::stoi(next());
    else if (a == "--seconds")
      o.seconds = std::stod(next());
    else if (a == "--video")
      o.fps = std::stod(next());
    else if (a == "--bitrate")
      o.mbit = std::stod(next());
    else if (a == "--no-relay")
      o.relay = false;
    else if (a == "--together")
      o.together = true;
    else {
      fmt::print(stderr,
                 "usage: fleet_bench --bridge PATH --streams N [--seconds S] [--video FPS --bitrate MBIT] "
                 "[--no-relay | --together]\n");
      return 2;
    }
  }
  if (o.bridge.empty() || o.streams < 1 || (o.fps > 0) != (o.mbit > 0)) {
    fmt::print(stderr, "--bridge and a positive --streams are required; --video and --bitrate go together\n");
    return 2;
  }
  vrqnd::testing::writeOutProgram(o.bridge);  // its code pages are not its memory
  const bool video = o.fps > 0;
  if (!video) o.relay = false;  // the paced fleet is the bridges' alone, as before
  if (!o.relay) o.together = false;
  signal(SIGPIPE, SIG_IGN);
  // Each stream takes a few descriptors here (camera connection, sink connection).
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  const auto n = static_cast<std::size_t>(o.streams);
  using vrqnd::testing::BridgeProcess;
  // Bridges and relays each get cameras of their own, which a sink thread reads per 64 streams.
  Sink sink(((o.relay ? 2 : 1) * n + kStreamsPerThread - 1) / kStreamsPerThread);
  std::vector<PhaseFigures> phases;
  std::vector<std::unique_ptr<vrqnd::peers::FakeCamera>> bridgeCameras, relayCameras;
  std::vector<std::unique_ptr<BridgeProcess>> bridges;
  std::vector<std::unique_ptr<Relay>> relays;
  const auto startBridges = [&] {
    bridgeCameras = startCameras(o, false);
    Group g{"bridges", false, {}};
    for (std::size_t i = 0; i < n; ++i) {
      const auto& camera = *bridgeCameras[i / kStreamsPerThread];
      const std::string config = vrqnd::testing::loopbackConfig(
          {.serverPort = sink.port(), .cameraPort = camera.port(), .cameraId = "fleet", .password = "fleet"});
      bridges.push_back(
          std::make_unique<BridgeProcess>(BridgeProcess::Options{.config = config, .binary = o.bridge}));
      g.pids.push_back(bridges.back()->pid());
      // In steps: a thousand handshakes at once, on cameras that already stream, can miss the
      // bridge's 10 s limit for an answer.
      if (i % kStartStep == kStartStep - 1) std::this_thread::sleep_for(kStartPause);
    }
    return g;
  };
  const auto startRelays = [&] {
    relayCameras = startCameras(o, true);
    Group g{"relays (socat -u -b 65536)", true, {}};
    for (std::size_t i = 0; i < n; ++i) {
      relays.push_back(std::make_unique<Relay>(relayCameras[i / kStreamsPerThread]->port(), sink.port()));
      g.pids.push_back(relays.back()->pid());
    }
    return g;
  };
  // When not every bridge gets going: what the camera and a few of those bridges say.
  const auto explain = [&] {
    for (const auto& c : bridgeCameras) {
      if (!c->stats().errors.empty()) fmt::print(stderr, "camera: {}\n", c->stats().errors.front());
    }
    int shown = 0;
    for (const auto& b : bridges) {
      const std::string log = b->log();
      if ((b->running() && log.find("get rid of") != std::string::npos) || shown >= 3) continue;
      fmt::print(stderr, "-- a bridge's log:\n{}\n", log.substr(log.size() > 2000 ? log.size() - 2000 : 0));
      ++shown;
    }
  };
  std::vector<Group> groups;
  if (o.together) {
    // Both at once, measured over the same seconds: whatever else the host does, both see it.
    groups = {startBridges(), startRelays()};
    auto f = measure(sink, groups, o);
    if (!f) {
      explain();
      return 1;
    }
    phases = *f;
  } else {
    groups = {startBridges()};
    auto f = measure(sink, groups, o);
    if (!f) {
      explain();
      return 1;
    }
    phases = *f;
    bridges.clear();
    bridgeCameras.clear();
    if (o.relay) {
      sink.reset();
      auto r = measure(sink, {startRelays()}, o);
      if (!r) return 1;
      phases.push_back(r->front());
    }
  }
  bool whole = true;
  for (const auto& p : phases) whole = whole && p.whole == p.streams && p.streams > 0;

  if (video) {
    fmt::print(
        "fleet of {} cameras{}, video {:g} Mbit/s at {:g} pictures/s (one burst each), {:.0f} s measured\n",
        n, o.together ? " through bridges and as many through relays at the same time" : "", o.mbit, o.fps,
        o.seconds);
  } else {
    fmt::print(
        "fleet of {} bridges, each a camera of 1250-byte frames at 400/s (about 4 Mbit/s), {:.0f} s "
        "measured\n",
        n, o.seconds);
  }
  print(phases, o);
  if (phases.size() == 2 && phases[1].msPerCameraSecond > 0) {
    fmt::print("  bridge/relay CPU per camera-second: {:.2f}\n",
               phases[0].msPerCameraSecond / phases[1].msPerCameraSecond);
  }
  return whole ? 0 : 1;
}
