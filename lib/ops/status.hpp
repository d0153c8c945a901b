#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vrqnd {

// Frames and bytes forwarded to the server over one status period.
struct ForwardCounts {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  void Add(std::size_t frameBytes) {
    ++frames;
    bytes += frameBytes;
  }
};

// The periodic line that shows an operator reading the journal that video flows.
std::string statusLine(const ForwardCounts& forwarded, std::uint64_t resumed, std::size_t waiting,
                       std::chrono::seconds period);

// What `systemctl status` shows for the unit: the status line's figures as a rate over the last
// `period`, with the sessions resumed since start.
std::string notifyStatus(bool forwarding, const ForwardCounts& forwarded, std::chrono::milliseconds period,
                         std::uint64_t resumed, std::size_t waiting);

}  // namespace vrqnd
