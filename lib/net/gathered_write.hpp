#pragma once

#include <asio.hpp>

#include <cstddef>
#include <span>

namespace vrqnd::net {

// Writes what a non-blocking TCP connection takes now from `buffers`, however many there are,
// without waiting: one system call for as many buffers as the system gathers at once (Asio's own
// writes gather at most 64, so a picture of a hundred packets, each between its message's head
// and end, would take several). Returns the bytes taken; would_block when it takes none now.
std::size_t writeNowGathered(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers,
                             asio::error_code& ec);

}  // namespace vrqnd::net
