#pragma once

#include <openssl/ssl.h>

#include <asio.hpp>
#include <cstddef>
#include <utility>
#include <vector>

namespace vrqnd::net {

// One connection to a peer, read and written the same way whatever carries it: plain TCP, or
// TLS over that TCP connection once useTls() was called. The camera session and the server
// link read and write only through this type and never ask what is underneath.
//
// TLS runs straight on the non-blocking socket: OpenSSL reads and writes the socket itself, and
// a read or write that must wait waits for the socket to be ready. Records go out without
// passing through an intermediate buffer, and a write that fits goes at once from the caller.
class Stream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;

  explicit Stream(const asio::any_io_executor& executor) : socket_(executor) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }

  // The TCP connection underneath: to connect it, set its options, and for the silent-peer
  // limits, which act on it whatever it carries.
  asio::ip::tcp::socket& tcp() { return socket_; }

  // From now on the connected socket carries TLS made with `context` (a client's). Returns
  // the connection's SSL object for the caller to set what it checks; handshake() next.
  SSL* useTls(SSL_CTX* context);
  bool tls() const { return ssl_ != nullptr; }

  // The client's TLS handshake; no error once it completed.
  asio::awaitable<asio::error_code> handshake();

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (ssl_ == nullptr) {
            socket_.async_read_some(b, std::move(handler));
          } else {
            asio::async_compose<decltype(handler), void(asio::error_code, std::size_t)>(
                TlsOp<asio::mutable_buffer, true>{this, *asio::buffer_sequence_begin(b)}, handler, socket_);
          }
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (ssl_ == nullptr) {
            socket_.async_write_some(b, std::move(handler));
          } else {
            asio::async_compose<decltype(handler), void(asio::error_code, std::size_t)>(
                TlsOp<ConstBuffers, false>{this, b}, handler, socket_);
          }
        },
        token, buffers);
  }

  // Writes what the connection takes at once, without waiting (the socket is non-blocking);
  // 0 with would_block when it takes nothing now. Over TLS a record the socket took only in
  // part is finished by the next write, which must start with the same bytes: the caller
  // passes on the bytes it was not told were written.
  template <typename ConstBuffers>
  std::size_t writeNow(const ConstBuffers& buffers, asio::error_code& ec) {
    if (ssl_ == nullptr) return socket_.write_some(buffers, ec);
    Want want;
    return tlsWrite(buffers, ec, want);
  }

  // Reads what has already arrived, without waiting; 0 with would_block when nothing has.
  template <typename MutableBuffers>
  std::size_t readNow(const MutableBuffers& buffers, asio::error_code& ec) {
    if (ssl_ == nullptr) return socket_.read_some(buffers, ec);
    Want want;
    return tlsRead(*asio::buffer_sequence_begin(buffers), ec, want);
  }

  bool is_open() const { return socket_.is_open(); }

  // Closes the connection; pending operations end with operation_aborted.
  void close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  // What a TLS operation that cannot go on now waits for.
  enum class Want { kRead, kWrite };

  std::size_t tlsRead(asio::mutable_buffer buffer, asio::error_code& ec, Want& want);
  std::size_t tlsWriteOne(asio::const_buffer buffer, asio::error_code& ec, Want& want);
  // The error of a TLS call that returned `result`; would_block with `want` set when it must wait.
  asio::error_code tlsError(int result, Want& want);

  // Writes the buffers in order as far as the socket takes them.
  template <typename ConstBuffers>
  std::size_t tlsWrite(const ConstBuffers& buffers, asio::error_code& ec, Want& want) {
    const std::size_t size = asio::buffer_size(buffers);
    std::size_t total = 0;
    ec = {};
    while (total < size) {
      asio::const_buffer next = restOfBufferAt(buffers, total);
      if (retryLength_ > next.size()) {
        // A record the socket took in part holds more than this buffer: it is finished from
        // the same bytes, gathered.
        retry_.resize(retryLength_);
        asio::const_buffer from = restOfBufferAt(buffers, total);
        std::size_t copied = 0;
        for (std::size_t at = total; copied < retryLength_ && from.size() > 0;
             from = restOfBufferAt(buffers, at)) {
          const std::size_t n =
              asio::buffer_copy(asio::buffer(retry_.data() + copied, retryLength_ - copied), from);
          copied += n;
          at += n;
        }
        if (copied < retryLength_) {
          ec = asio::error::invalid_argument;
          return total;
        }
        next = asio::buffer(retry_);
      }
      const std::size_t n = tlsWriteOne(next, ec, want);
      if (ec) return total;
      total += n;
    }
    return total;
  }

  // The part of the buffer that byte `offset` of the sequence falls in, from that byte on;
  // empty past the end.
  template <typename ConstBuffers>
  static asio::const_buffer restOfBufferAt(const ConstBuffers& buffers, std::size_t offset) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      if (offset < b.size()) return b + offset;
      offset -= b.size();
    }
    return {};
  }

  // A read (one buffer) or a write (the whole sequence, as far as it goes): tried at once,
  // then after each wait for the socket. Never completes inside the call that starts it.
  template <typename Buffers, bool kRead>
  struct TlsOp {
    Stream* stream;
    Buffers buffers;
    bool waited = false;

    template <typename Self>
    void operator()(Self& self, asio::error_code waitError = {}) {
      if (waitError) {
        self.complete(waitError, 0);
        return;
      }
      asio::error_code ec;
      Want want = Want::kRead;
      std::size_t n = 0;
      if constexpr (kRead) {
        n = stream->tlsRead(buffers, ec, want);
      } else {
        n = stream->tlsWrite(buffers, ec, want);
        if (n > 0 && ec == asio::error::would_block) ec = {};
      }
      if (ec == asio::error::would_block) {
        waited = true;
        stream->socket_.async_wait(
            want == Want::kRead ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write,
            std::move(self));
        return;
      }
      if (waited) {
        self.complete(ec, n);
        return;
      }
      // Done at once: completed through the executor, as a socket's own operations are.
      auto executor = stream->get_executor();
      asio::post(executor, [self = std::move(self), ec, n]() mutable { self.complete(ec, n); });
    }
  };

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  // Bytes the record that waits for the socket was made from: the next write offers at least
  // these again.
  std::size_t retryLength_ = 0;
  std::vector<char> retry_;
};

}  // namespace vrqnd::net
