#pragma once

#include <asio.hpp>
#include <cstddef>
#include <utility>

namespace vrqnd::net {

// One connection to a peer, read and written the same way whatever carries it. The camera
// session and the server link read and write only through this type and never ask what is
// underneath: a transport is added here, not at their call sites. Plain TCP for now.
class Stream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;

  explicit Stream(const asio::any_io_executor& executor) : socket_(executor) {}

  executor_type get_executor() { return socket_.get_executor(); }

  // The TCP connection underneath: to connect it, set its options, and for the silent-peer
  // limits, which act on it whatever it carries.
  asio::ip::tcp::socket& tcp() { return socket_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Writes what the connection takes at once, without waiting (the socket is non-blocking);
  // 0 with would_block when it takes nothing now.
  template <typename ConstBuffers>
  std::size_t writeNow(const ConstBuffers& buffers, asio::error_code& ec) {
    return socket_.write_some(buffers, ec);
  }

  // Reads what has already arrived, without waiting; 0 with would_block when nothing has.
  template <typename MutableBuffers>
  std::size_t readNow(const MutableBuffers& buffers, asio::error_code& ec) {
    return socket_.read_some(buffers, ec);
  }

  bool is_open() const { return socket_.is_open(); }

  // Closes the connection; pending operations end with operation_aborted.
  void close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace vrqnd::net
