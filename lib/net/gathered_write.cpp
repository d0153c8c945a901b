/*
 * Offers the buffers to the socket in order, batch by batch, and stops at the first batch that
 * fails or is not taken whole, so the bytes counted are an unbroken prefix of the input.
 */
#include "net/gathered_write.hpp"

#include <algorithm>
#include <array>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#endif

namespace vrqnd::net {

std::size_t writeNowGathered(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers,
                             asio::error_code& ec) {
  ec.clear();
  std::size_t written = 0;
#ifdef _WIN32
  // Asio's limit per call; a call that is not taken whole means the connection is full.
  constexpr std::size_t kMaxBuffers = 64;
  for (std::size_t at = 0; at < buffers.size(); at += kMaxBuffers) {
    const auto part = buffers.subspan(at, std::min(kMaxBuffers, buffers.size() - at));
    const std::size_t n = socket.write_some(part, ec);
    written += n;
    if (ec || n < asio::buffer_size(part)) break;
  }
#else
  constexpr std::size_t kMaxBuffers = IOV_MAX;
  std::array<iovec, kMaxBuffers> parts;
  for (std::size_t at = 0; at < buffers.size();) {
    const std::size_t count = std::min(kMaxBuffers, buffers.size() - at);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // iovec has no const form; sendmsg only reads through this pointer.
      parts[i] = {const_cast<void*>(buffers[at + i].data()), buffers[at + i].size()};
      bytes += buffers[at + i].size();
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    // MSG_NOSIGNAL makes a broken connection return EPIPE here instead of raising SIGPIPE, which
    // by default ends the process.
    const ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      // Nothing was sent and `at` has not moved, so the same batch is offered again.
      if (errno == EINTR) continue;
      ec = errno == EAGAIN || errno == EWOULDBLOCK ? asio::error_code(asio::error::would_block)
                                                   : asio::error_code(errno, asio::error::get_system_category());
      break;
    }
    written += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < bytes) break;  // the connection is full
    at += count;
  }
#endif
  // Can be above zero with `ec` set, when an earlier batch went out before a later one failed.
  return written;
}

}  // namespace vrqnd::net
