#pragma once

#include <asio.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace vrqnd::net {

// One connection to a peer, read and written the same way whatever carries it: plain TCP, or
// TLS over that TCP connection once useTls() was called. The camera session and the server
// link read and write only through this type and never ask what is underneath.
class Stream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

  explicit Stream(const asio::any_io_executor& executor) : socket_(executor) {}

  executor_type get_executor() { return socket_.get_executor(); }

  // The TCP connection underneath: to connect it, set its options, and for the silent-peer
  // limits, which act on it whatever it carries.
  asio::ip::tcp::socket& tcp() { return socket_; }

  // From now on the connection carries TLS made with `context`, which must outlive this
  // stream. The caller runs the handshake on what this returns before reading or writing.
  TlsStream& useTls(asio::ssl::context& context) {
    tls_ = std::make_unique<TlsStream>(socket_, context);
    // Keep the record buffers between records: releasing them costs two allocations a record.
    SSL_clear_mode(tls_->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    return *tls_;
  }
  bool tls() const { return tls_ != nullptr; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            socket_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            socket_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // Writes what the connection takes at once, without waiting (the socket is non-blocking);
  // 0 with would_block when it takes nothing now. Over TLS always 0 with would_block: a record
  // half written to a full socket must be finished before anything else, which only the
  // asynchronous write does.
  template <typename ConstBuffers>
  std::size_t writeNow(const ConstBuffers& buffers, asio::error_code& ec) {
    if (tls_) {
      ec = asio::error::would_block;
      return 0;
    }
    return socket_.write_some(buffers, ec);
  }

  bool is_open() const { return socket_.is_open(); }

  // Closes the connection; pending operations end with operation_aborted.
  void close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
  std::unique_ptr<TlsStream> tls_;
};

}  // namespace vrqnd::net
