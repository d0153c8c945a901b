/*
 * Turns one snapshot of figures into a page of metrics text. The camera's label is escaped and
 * built once, then a local helper adds the help, type and value lines of each figure to the same
 * string; the version comes last, as a label on a series of its own.
 */
#include "ops/metrics.hpp"

#include <fmt/format.h>

#include <iterator>

namespace vrqnd {

std::string metricsLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so a backslash added here is not escaped again: a"b
  // becomes a\"b.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string renderMetrics(const Figures& f, std::string_view cameraId, std::string_view version) {
  const std::string label = fmt::format("camera_id=\"{}\"", metricsLabelValue(cameraId));
  std::string out;
  auto series = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n{}{{{}}} {}\n", name, help, name,
                   type, name, label, value);
  };
  series("vrqnd_frames_forwarded_total", "counter", "Frames forwarded to the server.", f.framesForwarded);
  series("vrqnd_bytes_forwarded_total", "counter", "Bytes of the frames forwarded to the server.",
         f.bytesForwarded);
  series("vrqnd_camera_sessions_resumed_total", "counter",
         "Camera sessions that ended by themselves and were resumed.", f.sessionsResumed);
  // fmt would print a bool as true or false, which is no sample value, so it becomes a number
  // first.
  series("vrqnd_camera_session_up", "gauge", "1 while a camera session plays.", f.sessionUp ? 1 : 0);
  series("vrqnd_forwarding", "gauge", "1 from the server's \"image\" to its \"close\".",
         f.forwarding ? 1 : 0);
  series("vrqnd_frames_waiting", "gauge", "Frames emitted and not yet written to the server.",
         f.framesWaiting);
  // Formatted beforehand to fix three decimals: 1.5 is written as 1.500.
  series("vrqnd_last_frame_age_seconds", "gauge",
         "Seconds since the last frame was forwarded (since start before the first).",
         fmt::format("{:.3f}", f.lastFrameAgeSeconds));
  fmt::format_to(std::back_inserter(out),
                 "# HELP vrqnd_info The bridge's version.\n# TYPE vrqnd_info gauge\n"
                 "vrqnd_info{{{},version=\"{}\"}} 1\n",
                 label, metricsLabelValue(version));
  return out;
}

}  // namespace vrqnd
