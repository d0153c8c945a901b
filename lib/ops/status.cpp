/*
 * Turns forwarding counts into two one-line texts, using nothing but the arguments: one gives a
 * period's totals, the other an average rate.
 */
#include "ops/status.hpp"

#include <fmt/format.h>

namespace vrqnd {

// Nothing is subtracted here: `forwarded` must already cover just `period`.
std::string statusLine(const ForwardCounts& forwarded, std::uint64_t resumed, std::size_t waiting,
                       std::chrono::seconds period) {
  return fmt::format(
      "forwarded in the last {}s: {} frames, {} bytes; camera sessions resumed: {}; "
      "frames waiting for the server: {}",
      period.count(), forwarded.frames, forwarded.bytes, resumed, waiting);
}

std::string notifyStatus(bool forwarding, const ForwardCounts& forwarded, std::chrono::milliseconds period,
                         std::uint64_t resumed, std::size_t waiting) {
  const double seconds = static_cast<double>(period.count()) / 1000.0;
  // 45 frames in 1500 ms give 30.0; a zero period gives 0.0, not a division by zero.
  const double rate = seconds > 0 ? static_cast<double>(forwarded.frames) / seconds : 0.0;
  return fmt::format("{}: {:.1f} frames/s; camera sessions resumed: {}; frames waiting for the server: {}",
                     forwarding ? "forwarding" : "not forwarding", rate, resumed, waiting);
}

}  // namespace vrqnd
