/*
 * Launches the bridge between a fake camera and a fake server and wires their ports together.
 * start() brings the peers up first, because the config the bridge is launched with carries the
 * ports they listen on, or those of the fronts placed before them. The other methods work on the
 * objects start() left behind, so they need it to have run.
 */
#include "support/bridge_rig.hpp"

namespace vrqnd::testing {

void BridgeRig::start(RigSetup setup) {
  if (setup.camera) {
    setup.config.cameraHost = setup.camera->host;
    camera = std::make_unique<peers::FakeCamera>(std::move(*setup.camera));
    cameraPort_ = camera->port();
  } else {
    cameraPort_ = unusedLoopbackPort();
  }
  setup.config.serverHost = setup.server.host;
  server = std::make_unique<peers::FakeServer>(std::move(setup.server));
  setup.config.serverPort = setup.serverFront ? setup.serverFront(server->port()) : server->port();
  setup.config.cameraPort = setup.cameraFront ? setup.cameraFront(cameraPort_) : cameraPort_;
  BridgeProcess::Options options{loopbackConfig(setup.config)};
  options.environment = std::move(setup.environment);
  options.binary = std::move(setup.binary);
  bridge = std::make_unique<BridgeProcess>(std::move(options));
}

bool BridgeRig::ready(std::chrono::milliseconds timeout) const {
  // The server's side too: the bridge may write the line before the server took the connection.
  return bridge->waitForLog(kReadyLine, timeout) &&
         server->waitFor([](const peers::ServerStats& s) { return s.connected; }, timeout);
}

bool BridgeRig::barrier(std::chrono::milliseconds timeout) {
  // Taken before the event goes out, so answers already counted cannot satisfy the wait: with 2
  // seen so far, it takes a third.
  const auto before = server->stats().cameraIds;
  server->sendEvent("camera-id");
  return server->waitFor([&](const peers::ServerStats& s) { return s.cameraIds > before; }, timeout);
}

void BridgeRig::restartCamera(peers::CameraOptions options) {
  // The old listener has to be gone before the new one binds the same port.
  camera.reset();
  options.port = static_cast<std::uint16_t>(cameraPort_);
  camera = std::make_unique<peers::FakeCamera>(std::move(options));
}

}  // namespace vrqnd::testing
