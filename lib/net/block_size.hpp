#pragma once

#include <cstddef>

namespace vrqnd {

// Bytes asked for by one read of a camera response and of the server link.
inline constexpr std::size_t BlockSize = 1024;

}  // namespace vrqnd
