// sample-server: a loopback upstream server that asks the bridge for images and checks them.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "cli.hpp"
#include "peers/fake_server.hpp"

namespace {

constexpr const char* kUsage = R"(usage: sample-server [flags]
Listens on 127.0.0.1 for the bridge and checks the frames it forwards.
  --port N             listening port (0: any free one; default 0)
  --port-file PATH     write the port there once listening
  --image-after MS     send "image" this long after the bridge connects (default 500)
  --close-after MS     send "close" this long after the bridge connects (default: never)
  --toggle-every MS    after the first "image", send "close" and "image" by turns, one every MS
  --camera-id          ask for the camera id after connecting and print the answer
  --duration SECONDS   exit after this long (default 60)
  --progress           print throughput once a second
  --dump PATH          write the RTP packet of every image (channel 0, without the 4-byte
                       interleave header) to PATH, each after its length as 4 bytes big-endian
Prints one summary line at the end.
)";

using Clock = std::chrono::steady_clock;

struct Counters {
  std::uint64_t connections = 0, images = 0, imageBytes = 0, cameraIds = 0;
  bool connected = false;
  std::string lastCameraId;
};

// Takes the counters under the server's lock without copying the sample vectors.
Counters snapshot(const vrqnd::peers::FakeServer& server) {
  Counters c;
  server.waitFor(
      [&](const vrqnd::peers::ServerStats& s) {
        c.connections = s.connections;
        c.connected = s.connected;
        c.images = s.images;
        c.imageBytes = s.imageBytes;
        c.cameraIds = s.cameraIds;
        if (s.cameraIds > 0) {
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

double percentileMs(std::vector<std::uint64_t>& samples, double q) {
  auto k = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
  return static_cast<double>(samples[k]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vrqnd;
  peers::ServerOptions o;
  std::string portFile;
  double duration = 60;
  long imageAfterMs = 500;
  long closeAfterMs = -1;
  long toggleEveryMs = 0;
  bool askId = false, progress = false;
  std::string dumpPath;

  cli::Args args(argc, argv);
  std::string flag;
  while (args.next(flag)) {
    if (flag == "--port") {
      auto port = cli::toUnsigned(flag, args.value(flag));
      if (port > 65535) cli::fail("--port: out of range");
      o.port = static_cast<std::uint16_t>(port);
    } else if (flag == "--port-file") {
      portFile = args.value(flag);
    } else if (flag == "--image-after") {
      imageAfterMs = static_cast<long>(cli::toUnsigned(flag, args.value(flag)));
    } else if (flag == "--close-after") {
      closeAfterMs = static_cast<long>(cli::toUnsigned(flag, args.value(flag)));
    } else if (flag == "--toggle-every") {
      toggleEveryMs = static_cast<long>(cli::toUnsigned(flag, args.value(flag)));
    } else if (flag == "--camera-id") {
      askId = true;
    } else if (flag == "--duration") {
      duration = cli::toDouble(flag, args.value(flag));
    } else if (flag == "--progress") {
      progress = true;
    } else if (flag == "--dump") {
      dumpPath = args.value(flag);
    } else if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      cli::fail(fmt::format("unknown flag: {}\n{}", flag, kUsage));
    }
  }

  std::ofstream dump;
  if (!dumpPath.empty()) {
    dump.open(dumpPath, std::ios::binary | std::ios::trunc);
    if (!dump) cli::fail(fmt::format("cannot write {}", dumpPath));
    o.onImage = [&dump](std::string_view data) {
      if (data.size() < 4 || data[0] != '$' || data[1] != 0) return;
      const auto n = static_cast<std::uint32_t>(data.size() - 4);
      const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                              static_cast<char>(n >> 8), static_cast<char>(n)};
      dump.write(length, 4);
      dump.write(data.data() + 4, static_cast<std::streamsize>(n));
    };
  }

  cli::catchSignals();
  std::optional<peers::FakeServer> server;
  try {
    server.emplace(o);
  } catch (const std::exception& e) {
    cli::fail(fmt::format("sample-server: cannot listen on 127.0.0.1:{}: {}", o.port, e.what()));
  }
  fmt::print("sample-server listening on 127.0.0.1:{}\n", server->port());
  std::fflush(stdout);
  cli::writePortFile(portFile, server->port());

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(duration);
  auto nextReport = start + std::chrono::seconds(1);
  std::uint64_t reportedImages = 0, reportedBytes = 0, seenConnections = 0, seenIds = 0;
  Clock::time_point connectedAt{};
  bool imageSent = false, closeSent = false;
  bool streaming = false;  // with --toggle-every: whether "image" was the last command sent
  long toggles = 0;        // commands sent by --toggle-every on this connection

  while (!cli::interrupted.load() && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto c = snapshot(*server);
    auto now = Clock::now();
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
        server->sendEvent("image");
      }
      if (imageSent && toggleEveryMs > 0 && since >= imageAfterMs + (toggles + 1) * toggleEveryMs) {
        ++toggles;
        streaming = !streaming;
        server->sendEvent(streaming ? "image" : "close");
      }
      if (!closeSent && closeAfterMs >= 0 && since >= closeAfterMs) {
        closeSent = true;
        server->sendEvent("close");
      }
    }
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
      nextReport += std::chrono::seconds(1);
    }
    std::fflush(stdout);
  }
  server->stop();
  if (dump.is_open()) {
    dump.close();
    if (!dump) cli::fail(fmt::format("cannot write {}", dumpPath));
  }

  auto s = server->stats();
  std::string delay;
  if (!s.delaysNs.empty()) {
    delay = fmt::format(" delay-p50={:.3f}ms delay-p99={:.3f}ms", percentileMs(s.delaysNs, 0.5),
                        percentileMs(s.delaysNs, 0.99));
  }
  fmt::print(
      "sample-server: connections={} frames={} bytes={} rtp={} rtcp={} gaps={} reorders={} corrupt={} pins={} "
      "camera-ids={} stray={}{}\n",
      s.connections, s.images, s.imageBytes, s.rtpFrames, s.rtcpFrames, s.gaps, s.reorders, s.corrupt, s.pins,
      s.cameraIds, s.strayBytes, delay);
  std::fflush(stdout);
  return 0;
}
