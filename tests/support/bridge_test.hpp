#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>

#include "support/bridge_rig.hpp"

namespace vrqnd::testing {

// Generous: the end-to-end tests also run under ThreadSanitizer on a small shared machine.
inline constexpr std::chrono::milliseconds kWait = std::chrono::seconds(60);

// The stream the server received is intact: no RTP frame missing, repeated or out of order, no
// malformed frame, no byte outside a message; with the images kept, every sequence number the
// one after the last, and with `payloadSize` every RTP frame whole (RTCP ones are short).
inline ::testing::AssertionResult streamIntact(const peers::ServerStats& got, std::size_t payloadSize = 0) {
  if (got.gaps != 0 || got.reorders != 0 || got.corrupt != 0 || got.strayBytes != 0) {
    return ::testing::AssertionFailure()
           << got.gaps << " gaps, " << got.reorders << " reorders, " << got.corrupt << " corrupt frames, "
           << got.strayBytes << " stray bytes";
  }
  for (std::size_t i = 1; i < got.rtpSeqs.size(); ++i) {
    if (static_cast<std::uint16_t>(got.rtpSeqs[i - 1] + 1) != got.rtpSeqs[i]) {
      return ::testing::AssertionFailure() << "RTP frame " << i << " has sequence number " << got.rtpSeqs[i]
                                           << " after " << got.rtpSeqs[i - 1];
    }
  }
  for (std::size_t i = 0; payloadSize != 0 && i < got.imageData.size(); ++i) {
    const std::string& data = got.imageData[i];
    if (data.size() < 4 || (data[1] == 0 && data.size() != payloadSize + 4)) {
      return ::testing::AssertionFailure()
             << "image " << i << " is " << data.size() << " bytes, not " << payloadSize + 4;
    }
  }
  return ::testing::AssertionSuccess();
}

// The fixture of the end-to-end tests: the rig, its waits and barrier, and the checks every
// case ends with (whatever the camera found wrong, frames intact, the bridge still running
// or ended with the status the test expects).
class BridgeTest : public ::testing::Test, protected BridgeRig {
 protected:
  // Starts the rig and waits for the ready line.
  void start(RigSetup setup = {}) {
    BridgeRig::start(std::move(setup));
    ASSERT_TRUE(ready(kWait)) << bridge->log();
    restingKiB_ = bridge->residentKiB();
  }

  // The bridge is to end by itself, with this status, instead of running to the end.
  void expectExit(int status) { exitStatus_ = status; }
  // The camera is to find fault with the bridge: the test checks what it found itself.
  void expectCameraErrors() { cameraErrorsExpected_ = true; }

  void TearDown() override {
    if (camera && !cameraErrorsExpected_) {
      for (const auto& e : camera->stats().errors) ADD_FAILURE() << "camera saw: " << e;
    }
    if (server) {
      EXPECT_EQ(server->stats().corrupt, 0u);
    }
    if (!bridge) return;
    if (exitStatus_) {
      EXPECT_EQ(bridge->waitExit(kWait), exitStatus_) << bridge->log();
    } else {
      EXPECT_TRUE(bridge->running()) << bridge->log();
    }
  }

  bool serverSees(auto pred) { return server->waitFor(pred, kWait); }
  bool cameraSees(auto pred) { return camera->waitFor(pred, kWait); }
  // The camera's state right now, without copying every request it kept.
  bool cameraIs(auto pred) { return camera->waitFor(pred, std::chrono::milliseconds(0)); }

  void barrier() { ASSERT_TRUE(BridgeRig::barrier(kWait)); }

  // The bridge's peak resident memory in KiB, for a bound on what it holds. Under an emulator
  // the process is the emulator too, whose translator alone holds 15-25 MB: there it is what
  // the peak adds to the resident size at the ready line, and says so.
  long peakMemoryKiB() {
    const long peak = bridge->peakResidentKiB();
    const std::string emulator = bridge->emulator();
    if (emulator.empty()) return peak;
    std::cout << "under " << emulator << ": peak " << peak << " KiB less " << restingKiB_
              << " KiB at the ready line\n";
    return peak - restingKiB_;
  }

  // One whole session ("image", frames, "close", TEARDOWN), so whatever the bridge makes once,
  // on first use, is in place; then the bridge's descriptors at rest.
  int descriptorsAtRest() {
    const peers::CameraStats before = camera->stats();
    server->sendEvent("image");
    EXPECT_TRUE(
        cameraSees([&](const peers::CameraStats& s) { return s.handshakes == before.handshakes + 1; }));
    server->sendEvent("close");
    EXPECT_TRUE(cameraSees([&](const peers::CameraStats& s) {
      return s.teardowns == before.teardowns + 1 && s.openConnections == 0;
    }));
    barrier();
    return bridge->openDescriptors();
  }

 private:
  std::optional<int> exitStatus_;
  bool cameraErrorsExpected_ = false;
  long restingKiB_ = 0;
};

}  // namespace vrqnd::testing
