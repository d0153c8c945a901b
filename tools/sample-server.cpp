// sample-server: a loopback upstream server that asks the bridge for images and checks them.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "peers/fake_server.hpp"
#include "peers/util.hpp"

namespace {

constexpr std::string_view kHead = R"(usage: sample-server [flags]
Listens on loopback for the bridge and checks the frames it forwards.
)";
constexpr std::string_view kTail = "Prints one summary line at the end.\n";

using Clock = std::chrono::steady_clock;

// The few values the polling callback in main compares from one round to the next.
struct Counters {
  std::uint64_t connections = 0, images = 0, imageBytes = 0, cameraIds = 0;
  bool connected = false;
  std::string lastCameraId;
};

// Takes the counters under the server's lock without copying the sample vectors.
Counters snapshot(const vrqnd::peers::FakeServer& server) {
  Counters c;
  // The predicate returns true at once and the timeout is zero, so this reads the stats instead of
  // waiting for a change.
  server.waitFor(
      [&](const vrqnd::peers::ServerStats& s) {
        c.connections = s.connections;
        c.connected = s.connected;
        c.images = s.images;
        c.imageBytes = s.imageBytes;
        c.cameraIds = s.cameraIds;
        if (s.cameraIds > 0) {
          // Newest first, so the latest answer wins. With no such event the id stays empty.
          for (auto it = s.events.rbegin(); it != s.events.rend(); ++it) {
            if (it->name == "camera-id") {
              c.lastCameraId = it->data;
              break;
            }
          }
        }
        return true;
      },
      std::chrono::milliseconds(0));
  return c;
}

// Needs at least one sample, since size() - 1 would wrap on an empty vector, and reorders the
// vector. The rank is rounded down: for 200 samples and q = 0.99, 0.99 * 199 = 197.01 picks index
// 197. Samples are nanoseconds.
double percentileMs(std::vector<std::uint64_t>& samples, double q) {
  auto k = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
  return static_cast<double>(samples[k]) / 1e6;
}

}  // namespace

// Parses the flags, prepares the optional dump, then lets cli::serve drive a callback that polls
// the counters and sends commands when they fall due. The output files are finished and the
// summary is printed after that returns.
int main(int argc, char** argv) {
  using namespace vrqnd;
  peers::ServerOptions o;
  cli::PeerRun run;
  long imageAfterMs = 500;
  // Negative means never; 0 is a valid delay and sends "close" as soon as the connection is
  // noticed.
  long closeAfterMs = -1;
  long toggleEveryMs = 0;
  bool askId = false, progress = false;
  std::string dumpPath, eventsPath;

  auto flags = run.flags();
  flags.insert(
      flags.end(),
      {
          {"--image-after", "MS", "send \"image\" this long after the bridge connects (default 500)",
           cli::number(imageAfterMs)},
          {"--close-after", "MS", "send \"close\" this long after the bridge connects (default: never)",
           cli::number(closeAfterMs)},
          {"--toggle-every", "MS",
           "after the first \"image\", send \"close\" and \"image\" by turns, one every MS",
           cli::number(toggleEveryMs)},
          {"--camera-id", "", "ask for the camera id after connecting and print the answer",
           cli::set(askId, true)},
          {"--progress", "", "print throughput once a second", cli::set(progress, true)},
          {"--dump", "PATH",
           "write the RTP packet of every image (channel 0, without the 4-byte\n"
           "interleave header) to PATH, each after its length as 4 bytes big-endian",
           cli::text(dumpPath)},
          {"--events", "PATH",
           "at the end, write when each command was sent and when the first frame of each\n"
           "camera session (RTP source) arrived: \"image|close|source UNIX-MS\", one a line, in order",
           cli::text(eventsPath)},
      });
  cli::parseFlags(argc, argv, flags, kHead, kTail);

  std::ofstream dump;
  if (!dumpPath.empty()) {
    dump.open(dumpPath, std::ios::binary | std::ios::trunc);
    if (!dump) cli::fail(fmt::format("cannot write {}", dumpPath));
    // The callback holds `dump` by reference, so `dump` has to be declared before `server` and
    // thus outlive it.
    o.onImage = [&dump](std::string_view data) {
      if (data.size() < 4 || data[0] != '$' || data[1] != 0) return;
      // Length without the interleave header: 1004 bytes of data give 1000, written as 00 00 03
      // e8.
      const auto n = static_cast<std::uint32_t>(data.size() - 4);
      const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                              static_cast<char>(n >> 8), static_cast<char>(n)};
      dump.write(length, 4);
      dump.write(data.data() + 4, static_cast<std::streamsize>(n));
    };
  }

  const auto start = Clock::now();
  auto nextReport = start + std::chrono::seconds(1);
  std::uint64_t reportedImages = 0, reportedBytes = 0, seenConnections = 0, seenIds = 0;
  Clock::time_point connectedAt{};
  bool imageSent = false, closeSent = false;
  bool streaming = false;  // with --toggle-every: whether "image" was the last command sent
  long toggles = 0;        // commands sent by --toggle-every on this connection

  // Empty until cli::serve has been given it; the lambdas below dereference it and must not run
  // earlier.
  std::optional<peers::FakeServer> server;
  std::vector<std::pair<std::uint64_t, std::string>> events;  // (unix ns, what)
  // Sends a command and notes the wall-clock time for --events. The "camera-id" request bypasses
  // it and so stays out of that file.
  auto command = [&](const char* name) {
    server->sendEvent(name);
    events.emplace_back(peers::detail::wallNs(), name);
  };
  cli::serve("sample-server", run, server, o, std::chrono::milliseconds(10), [&] {
    auto c = snapshot(*server);
    auto now = Clock::now();
    // Compares totals, so several reconnections between two polls restart the script once. Delays
    // count from the poll that noticed the connection.
    if (c.connections != seenConnections) {
      // Every (re)connection gets the same script.
      seenConnections = c.connections;
      connectedAt = now;
      imageSent = closeSent = false;
      streaming = false;
      toggles = 0;
      fmt::print("bridge connected (connection {})\n", c.connections);
      if (askId) server->sendEvent("camera-id");
    }
    if (c.connected) {
      auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - connectedAt).count();
      if (!imageSent && since >= imageAfterMs) {
        imageSent = true;
        streaming = true;
        command("image");
      }
      // Due times are counted from the connection, so a late poll doesn't shift later ones. With
      // --image-after 500 and --toggle-every 200, "image" goes out at 500 ms, "close" at 700,
      // "image" at 900. At most one toggle is sent per poll.
      if (imageSent && toggleEveryMs > 0 && since >= imageAfterMs + (toggles + 1) * toggleEveryMs) {
        ++toggles;
        streaming = !streaming;
        command(streaming ? "image" : "close");
      }
      // Independent of the toggling: it leaves `streaming` as it is, and later toggles still go
      // out.
      if (!closeSent && closeAfterMs >= 0 && since >= closeAfterMs) {
        closeSent = true;
        command("close");
      }
    }
    // Answers that arrive between two polls print one line, with the latest id.
    if (c.cameraIds != seenIds) {
      seenIds = c.cameraIds;
      fmt::print("camera-id: {}\n", c.lastCameraId);
    }
    if (now >= nextReport) {
      if (progress) {
        auto t = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
        fmt::print("t={}s frames/s={} MB/s={:.1f} total frames={}\n", t, c.images - reportedImages,
                   static_cast<double>(c.imageBytes - reportedBytes) / 1e6, c.images);
      }
      reportedImages = c.images;
      reportedBytes = c.imageBytes;
      // Advances from the planned time, not from `now`, so the reports don't drift.
      nextReport += std::chrono::seconds(1);
    }
    std::fflush(stdout);
  });
  // close() flushes what is still buffered, and stream errors are sticky, so one check here also
  // covers the writes made in onImage.
  if (dump.is_open()) {
    dump.close();
    if (!dump) cli::fail(fmt::format("cannot write {}", dumpPath));
  }

  auto s = server->stats();
  if (!eventsPath.empty()) {
    for (const auto at : s.sourceStarts) events.emplace_back(at, "source");
    // Source times were appended after all commands and have to be merged in. Stable, so at equal
    // times a command stays ahead of a source.
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::ofstream out(eventsPath, std::ios::trunc);
    // Nanoseconds are cut to milliseconds only after sorting, so entries within the same
    // millisecond keep their order.
    for (const auto& [at, what] : events) out << what << ' ' << at / 1000000 << '\n';
    if (!out) cli::fail(fmt::format("cannot write {}", eventsPath));
  }
  std::string delay;
  // percentileMs can't take an empty vector; without samples the summary leaves the delay fields
  // out.
  if (!s.delaysNs.empty()) {
    delay = fmt::format(" delay-p50={:.3f}ms delay-p99={:.3f}ms", percentileMs(s.delaysNs, 0.5),
                        percentileMs(s.delaysNs, 0.99));
  }
  fmt::print(
      "sample-server: connections={} frames={} bytes={} rtp={} rtcp={} sources={} gaps={} reorders={} "
      "corrupt={} pins={} camera-ids={} stray={}{}\n",
      s.connections, s.images, s.imageBytes, s.rtpFrames, s.rtcpFrames, s.sources, s.gaps, s.reorders, s.corrupt,
      s.pins, s.cameraIds, s.strayBytes, delay);
  std::fflush(stdout);
  return 0;
}
