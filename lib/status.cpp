#include "status.hpp"

#include <fmt/format.h>

namespace vrqnd {

std::string statusLine(const ForwardCounts& forwarded, std::uint64_t resumed, std::size_t waiting,
                       std::chrono::seconds period) {
  return fmt::format(
      "forwarded in the last {}s: {} frames, {} bytes; camera sessions resumed: {}; "
      "frames waiting for the server: {}",
      period.count(), forwarded.frames, forwarded.bytes, resumed, waiting);
}

}  // namespace vrqnd
