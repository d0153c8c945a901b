#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vrqnd {

// What the controller, the camera and the server link already count, read at one moment.
struct Figures {
  std::uint64_t framesForwarded = 0;  // since start
  std::uint64_t bytesForwarded = 0;
  std::uint64_t sessionsResumed = 0;
  bool sessionUp = false;   // a camera session plays
  bool forwarding = false;  // from "image" to "close"
  std::size_t framesWaiting = 0;
  double lastFrameAgeSeconds = 0;  // since the last frame forwarded, or since start before the first
};

// A label value in the exposition format: backslash, double quote and line feed escaped.
std::string metricsLabelValue(std::string_view text);

// Pure: the figures in the Prometheus text exposition format, each series labelled with the
// camera's identifier. Holds no setting but the identifier and the version.
std::string renderMetrics(const Figures& figures, std::string_view cameraId, std::string_view version);

}  // namespace vrqnd
