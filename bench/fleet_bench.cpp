// N bridges on one host, each forwarding its own camera's paced stream (1250-byte frames at
// 400/s, about 4 Mbit/s) to one sink, all on loopback. Reports what the bridges cost together
// and per stream, and how many such cameras one core carries.
//
//   fleet_bench --bridge build/vr-qnd --streams N [--seconds S]
#include <signal.h>
#include <sys/resource.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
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

// One sink for every bridge: it starts each one with "image" as it connects, then takes its
// messages and checks each stream's RTP sequence.
class Sink {
 public:
  // Serves twice: as the running sums behind totals(), and as the counts of a single read in
  // serve(). `connections` counts accepted sockets, `streaming` those that have delivered at least
  // one frame; neither goes down when a bridge disconnects.
  struct Totals {
    std::uint64_t connections = 0, streaming = 0;
    std::uint64_t frames = 0, gaps = 0, reorders = 0, corrupt = 0;
  };

  // Port 0 lets the system pick a free port, which port() reads back. accept() is queued before
  // the thread starts, because run() returns at once when the context has no work.
  Sink() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return although coroutines are still waiting. The join has to finish before
  // the members go, since the thread uses them.
  ~Sink() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  Totals totals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totals_;
  }

 private:
  // `lastSeq` means nothing until `haveSeq` is set, so a stream may start at any sequence number.
  struct Stream {
    bool haveSeq = false;
    std::uint16_t lastSeq = 0;
  };

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(useTuple);
      if (ec) co_return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++totals_.connections;
      }
      // Each connection runs as its own coroutine on the one io thread, so its buffer and Stream
      // need no lock. Only totals_ does, as the main thread reads it.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    static constexpr std::string_view kImage = "==EVENT:image====END==";
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kImage), useTuple);
    if (wec) co_return;
    // The largest "image" message is 15 + 4 + 65535 + 7 = 65561 bytes, so the 128 KiB of free
    // space kept below holds any of them whole.
    std::vector<char> buf(1 << 20);
    std::size_t begin = 0, end = 0;
    Stream stream;
    bool counted = false;
    for (;;) {
      // Starting over at the front when nothing is left over avoids the memmove; otherwise the
      // unfinished tail is moved only once space runs short.
      if (begin == end) begin = end = 0;
      if (buf.size() - end < 128 * 1024) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data() + end, buf.size() - end), useTuple);
      if (ec) co_return;
      end += n;
      // Counted into a local first, so the mutex is held for a few additions and not for the whole
      // parse.
      Totals seen;
      begin += parse({buf.data() + begin, end - begin}, stream, seen);
      std::lock_guard<std::mutex> lock(mutex_);
      // Raises `streaming` once per connection, on its first frame; main() waits for that count to
      // reach the number of bridges.
      if (!counted && seen.frames > 0) {
        counted = true;
        ++totals_.streaming;
      }
      totals_.frames += seen.frames;
      totals_.gaps += seen.gaps;
      totals_.reorders += seen.reorders;
      totals_.corrupt += seen.corrupt;
    }
  }

  // Whole messages at the front of `in`; returns the bytes they take.
  static std::size_t parse(std::string_view in, Stream& stream, Totals& seen) {
    static constexpr std::string_view kHead = "==EVENT:", kEnd = "==END==", kImageHead = "==EVENT:image==";
    std::size_t at = 0;
    for (;;) {
      const std::string_view rest = in.substr(at);
      // The four bytes after the head are the interleave header, and its length field must have
      // arrived before it is read.
      if (rest.size() < kImageHead.size() + 4) return at;
      if (rest.substr(0, kImageHead.size()) == kImageHead) {
        const auto* p = reinterpret_cast<const unsigned char*>(rest.data() + kImageHead.size());
        // The length is big-endian: 0x04 0xE2 is 1250, so the frame takes 1254 bytes and the whole
        // message 15 + 1254 + 7 = 1276. Going by length matters because the payload may itself
        // contain the end marker.
        const std::size_t frame = 4u + (std::size_t{p[2]} << 8 | p[3]);
        const std::size_t whole = kImageHead.size() + frame + kEnd.size();
        if (rest.size() < whole) return at;
        if (p[0] != '$' || rest.substr(kImageHead.size() + frame, kEnd.size()) != kEnd) {
          ++seen.corrupt;
          return in.size();  // out of step: give up on this connection's checks
        }
        ++seen.frames;
        // Sequence numbers are checked on channel 0 only; frames on other channels are just
        // counted. Eight bytes cover the interleave header and the RTP sequence number in p[6] and
        // p[7].
        if (p[1] == 0 && frame >= 8) {
          const auto seq = static_cast<std::uint16_t>(p[6] << 8 | p[7]);
          if (stream.haveSeq) {
            // The difference wraps at 16 bits: 65535 to 0 gives 1, in order. 10 to 13 gives 3, one
            // gap however many packets are missing; 10 to 9 gives 65535, a reorder, as is a
            // repeat.
            const auto ahead = static_cast<std::uint16_t>(seq - stream.lastSeq);
            if (ahead == 0 || ahead >= 0x8000) {
              ++seen.reorders;
            } else if (ahead != 1) {
              ++seen.gaps;
            }
          }
          stream.haveSeq = true;
          // Also moves back after a reorder, so 10, 12, 11, 13 counts as two gaps and one reorder.
          stream.lastSeq = seq;
        }
        at += whole;
      } else if (rest.substr(0, kHead.size()) == kHead) {
        // Other events carry no length, so their end is searched for. They are tested after
        // "image", whose head begins with the same characters.
        const std::size_t stop = rest.find(kEnd, kHead.size());
        if (stop == std::string_view::npos) return at;
        at += stop + kEnd.size();  // "pin", "camera-id"
      } else {
        ++seen.corrupt;
        return in.size();
      }
    }
  }

  // Declared first and so destroyed last, after the acceptor that depends on it.
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  Totals totals_;
};

// For an even count this is the upper of the two middle values: the third of four.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string bridge;
  int streams = 50;
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--bridge") bridge = next();
    else if (a == "--streams") streams = std::stoi(next());
    else if (a == "--seconds") seconds = std::stod(next());
    else {
      fmt::print(stderr, "usage: fleet_bench --bridge PATH --streams N [--seconds S]\n");
      return 2;
    }
  }
  // At least one stream is also what keeps the per-stream division and the max_element dereference
  // below valid.
  if (bridge.empty() || streams < 1) {
    fmt::print(stderr, "--bridge and a positive --streams are required\n");
    return 2;
  }
  // Writing to a connection whose peer is gone then returns an error instead of ending this
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Each stream takes a few descriptors here (listener, connection) and in the sink.
  rlimit files{};
  // A process may raise its soft limit up to the hard one without privileges. If that fails, the
  // run goes on with the old limit.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  using vrqnd::testing::BridgeProcess;
  Sink sink;
  std::vector<std::unique_ptr<vrqnd::peers::FakeCamera>> cameras;
  std::vector<std::unique_ptr<BridgeProcess>> bridges;
  // Drops the bridges while the cameras and the sink still exist, the same order in which these
  // locals would be destroyed.
  auto cleanup = [&] { bridges.clear(); };
  for (int i = 0; i < streams; ++i) {
    vrqnd::peers::CameraOptions o;
    o.stream.payloadSize = kPayload;
    o.stream.framesPerSecond = kRate;
    o.password = "fleet";
    cameras.push_back(std::make_unique<vrqnd::peers::FakeCamera>(o));
    const std::string config = vrqnd::testing::loopbackConfig(
        {.serverPort = sink.port(), .cameraPort = cameras.back()->port(), .cameraId = "fleet", .password = "fleet"});
    bridges.push_back(std::make_unique<BridgeProcess>(BridgeProcess::Options{.config = config, .binary = bridge}));
  }

  const auto until = Clock::now() + 60s;
  while (sink.totals().streaming < static_cast<std::uint64_t>(streams) && Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  // The loop also ends on timeout, so the count is checked again: the per-stream figures divide by
  // `streams` and would be wrong for a partial fleet.
  if (sink.totals().streaming < static_cast<std::uint64_t>(streams)) {
    fmt::print(stderr, "only {} of {} bridges forwarding after 60 s\n", sink.totals().streaming, streams);
    cleanup();
    return 1;
  }
  std::this_thread::sleep_for(2s);  // warm-up

  auto cpuOfBridges = [&] {
    double sum = 0;
    for (const auto& b : bridges) sum += b->cpuSeconds();
    return sum;
  };
  // Both ends of the window are read in the same order (totals, bridges, this process, clock), so
  // the time spent reading many processes shifts each interval about equally.
  const Sink::Totals a = sink.totals();
  const double cpuA = cpuOfBridges();
  const double selfA = vrqnd::testing::cpuSecondsOf(getpid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const Sink::Totals b = sink.totals();
  const double cpuB = cpuOfBridges();
  const double selfB = vrqnd::testing::cpuSecondsOf(getpid());
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> dirty;
  // Read after the closing clock and CPU readings, so this work stays out of the measured window.
  for (const auto& br : bridges) dirty.push_back(static_cast<double>(vrqnd::testing::privateDirtyKiBOf(br->pid())) / 1024.0);

  const double frames = static_cast<double>(b.frames - a.frames);
  const double cpu = cpuB - cpuA;
  // For example, 50 bridges using 5 CPU seconds in 10 s make 50% of a core, 1% per stream, and so
  // 100 cameras per core, assuming cost grows linearly.
  const double totalPercent = 100.0 * cpu / dt;
  const double perStream = totalPercent / streams;
  fmt::print("fleet of {} bridges, each a camera of 1250-byte frames at 400/s (about 4 Mbit/s), {:.0f} s measured\n",
             streams, dt);
  fmt::print("  frames delivered      {:.0f}/s of {:.0f}/s sent ({:.1f}%)\n", frames / dt, streams * kRate,
             100.0 * frames / dt / (streams * kRate));
  fmt::print("  bridges' CPU          {:.1f}% of one core in total, {:.3f}% per stream, {:.1f} us per frame\n",
             totalPercent, perStream, frames > 0 ? 1e6 * cpu / frames : 0);
  fmt::print("  cameras per core      {:.0f}\n", perStream > 0 ? 100.0 / perStream : 0);
  fmt::print("  private dirty memory  median {:.2f} MiB, max {:.2f} MiB per instance\n", median(dirty),
             *std::max_element(dirty.begin(), dirty.end()));
  fmt::print("  gaps {}, reorders {}, corrupt {} (whole run, all streams)\n", b.gaps, b.reorders, b.corrupt);
  fmt::print("  cameras and sink (this process): {:.1f}% of one core\n", 100.0 * (selfB - selfA) / dt);
  cleanup();
  // The exit status reflects stream integrity since the start, warm-up included; a delivery rate
  // below the sent one shows only in the printed percentage.
  return b.gaps == 0 && b.reorders == 0 && b.corrupt == 0 ? 0 : 1;
}
