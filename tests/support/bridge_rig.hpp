#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peers/fake_camera.hpp"
#include "peers/fake_server.hpp"
#include "support/bridge_process.hpp"

namespace vrqnd::testing {

// The line the bridge writes once its server link is up and it takes commands.
inline constexpr char kReadyLine[] = "Varnel Quindel is running...";

// What to start: the peers' options and the config, field by field. The config's hosts and
// ports are filled in from the peers; without a camera it names a port on which nothing listens.
struct RigSetup {
  std::optional<peers::CameraOptions> camera = peers::CameraOptions{};
  peers::ServerOptions server{};
  LoopbackConfig config{};
  std::vector<std::pair<std::string, std::string>> environment{};
  std::string binary = BridgeProcess::defaultBinary();
  // Something between the bridge and the server (a TLS terminator): given the server's port,
  // starts it and returns the port the bridge connects to.
  std::function<int(int)> serverFront{};
  // The same between the bridge and the camera (which then names the front's URIs, see
  // CameraOptions::uriBase); the config's camera_port is the front's port.
  std::function<int(int)> cameraFront{};
};

// The real process between a fake camera and a fake server, all on loopback.
class BridgeRig {
 public:
  BridgeRig() = default;
  explicit BridgeRig(RigSetup setup) { start(std::move(setup)); }

  // Starts the camera, the server and then the bridge; throws if a peer cannot listen.
  void start(RigSetup setup);

  // Waits for the ready line and for the server to hold the bridge's connection.
  bool ready(std::chrono::milliseconds timeout) const;
  // Everything the bridge did before answering a "camera-id" reached the server before the answer.
  bool barrier(std::chrono::milliseconds timeout);
  // The camera goes away: its listener and connections closed, its port refusing.
  void stopCamera() { camera.reset(); }
  // A new camera on the first camera's port, as after a reboot.
  void restartCamera(peers::CameraOptions options);

  std::unique_ptr<peers::FakeCamera> camera;
  std::unique_ptr<peers::FakeServer> server;
  std::unique_ptr<BridgeProcess> bridge;

 private:
  int cameraPort_ = 0;
};

}  // namespace vrqnd::testing
