#pragma once

#include <asio.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <utility>

#include "net/outbox.hpp"

namespace vrqnd::net {

// One connection to a peer, read and written the same way whatever carries it: plain TCP, or
// TLS over that TCP connection once UseTls() was called. The camera session and the server
// link read and write only through this type and never ask what is underneath.
class Stream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;
  // Plaintext bytes in one full TLS record.
  static constexpr std::size_t kRecord = 16 * 1024;
  // Bytes one write takes at most.
  static constexpr std::size_t kMaxWrite = Outbox::kMaxWrite;

  explicit Stream(const asio::any_io_executor& executor) : socket_(executor) {}

  executor_type get_executor() { return socket_.get_executor(); }

  // The TCP connection underneath: to connect it, set its options, and for the silent-peer
  // limits, which act on it whatever it carries.
  asio::ip::tcp::socket& Tcp() { return socket_; }

  // From now on the connection carries TLS made with `context`, which must outlive this
  // stream. The caller runs the handshake on what this returns before reading or writing.
  TlsStream& UseTls(asio::ssl::context& context) {
    tls_.reset();
    outbox_.reset();
    tls_ = std::make_unique<TlsStream>(socket_, context);
    // Keep the record buffers between records: releasing them costs two allocations a record.
    SSL_clear_mode(tls_->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    return *tls_;
  }
  bool IsTls() const { return tls_ != nullptr; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            // What the engine wrote while reading (a key update, an alert) goes out first.
            if (outbox_ && outbox_->Unsent() > 0) {
              asio::error_code ignored;  // a broken connection fails the read itself
              outbox_->SendNow(ignored);
            }
            tls_->async_read_some(b, std::move(handler));
          } else {
            socket_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // Over TLS the bytes are sealed into records at once, and the completion comes once those
  // records (and any sealed before) are on the socket.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!tls_) {
            socket_.async_write_some(b, std::move(handler));
            return;
          }
          asio::error_code ec;
          const std::size_t n = seal(b, ec, /*more=*/false);
          if (ec) {
            asio::post(socket_.get_executor(),
                       [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
          } else {
            outbox_->AsyncDrain(n, std::move(handler));
          }
        },
        token, buffers);
  }

  // Writes what the connection takes at once, without waiting (the socket is non-blocking);
  // 0 with would_block when it takes nothing now. Over TLS, once HoldUnsent() was called, it
  // takes every byte, sends what the socket takes and holds the rest (Held()) for the next
  // asynchronous write; otherwise over TLS always 0 with would_block.
  template <typename ConstBuffers>
  std::size_t WriteNow(const ConstBuffers& buffers, asio::error_code& ec) {
    if (!tls_) return socket_.write_some(buffers, ec);
    if (!holdUnsent_ || (outbox_ && outbox_->Writing())) {
      ec = asio::error::would_block;
      return 0;
    }
    const std::size_t n = seal(buffers, ec, /*more=*/false);
    if (ec) return n;
    outbox_->SendNow(ec);
    return n;
  }

  // For an owner that writes again until Held() is 0: see WriteNow.
  void HoldUnsent() { holdUnsent_ = true; }

  // Whether TakeAhead would take some of `waiting` bytes now, `more` following at once.
  bool TakesAhead(std::size_t waiting, bool more) const {
    return tls_ != nullptr && waiting >= (more ? kAheadStep : 1);
  }

  // Takes bytes ahead of the next write, without writing them, where holding them costs less
  // than taking them later: over TLS they are sealed into records while they are still in the
  // cache, and wait as records (Held()). With `more` (bytes follow at once) only as many as
  // fill whole records: the peer pays per record, so short ones cost it. Returns the bytes
  // taken: all of them unless `ec` or `more`; none on plain TCP, which writes from the
  // caller's buffers.
  template <typename ConstBuffers>
  std::size_t TakeAhead(const ConstBuffers& buffers, asio::error_code& ec, bool more) {
    return seal(buffers, ec, more);
  }

  // Bytes a write took that are not yet on the socket: over TLS the plaintext of the records
  // still waiting; always 0 on plain TCP, whose writes take only what the socket takes.
  std::size_t Held() const { return outbox_ ? outbox_->Held() : 0; }

  bool IsOpen() const { return socket_.is_open(); }

  // Closes the connection; pending operations end with operation_aborted.
  void Close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  // Over TLS, bytes waiting in a caller's queue worth sealing ahead of the write: two records.
  static constexpr std::size_t kAheadStep = 2 * kRecord;

  // Seals the bytes into records held in the outbox; returns the bytes sealed. A record is
  // filled across the buffers' boundaries; with `more`, only as many bytes as fill whole
  // records are sealed. The first call, after the handshake, sends the engine's records to the
  // outbox from then on. Nothing on plain TCP.
  template <typename ConstBuffers>
  std::size_t seal(const ConstBuffers& buffers, asio::error_code& ec, bool more) {
    if (!tls_) return 0;
    if (!outbox_) {
      outbox_ = std::make_unique<Outbox>(socket_);
      outbox_->Attach(tls_->native_handle());
    }
    const std::size_t total = asio::buffer_size(buffers);
    const std::size_t limit = more ? total / kRecord * kRecord : total;
    SSL* ssl = tls_->native_handle();
    std::size_t sealed = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      while (b.size() > 0 && sealed + staged_ < limit) {
        const std::size_t room = limit - sealed - staged_;
        if (staged_ == 0 && (b.size() >= kRecord || b.size() >= room)) {
          // Whole records straight from the buffer, and the last short one if it ends here.
          const std::size_t n = std::min(b.size(), room) / kRecord * kRecord;
          const std::size_t take = n > 0 ? n : std::min(b.size(), room);
          sealed += outbox_->Seal(ssl, b.data(), take, ec);
          if (ec) break;
          b += take;
          continue;
        }
        // A record that spans two buffers is gathered first.
        if (!staging_) staging_ = std::make_unique<std::uint8_t[]>(kRecord);
        const std::size_t take = std::min({b.size(), kRecord - staged_, room});
        std::memcpy(staging_.get() + staged_, b.data(), take);
        staged_ += take;
        b += take;
        if (staged_ == kRecord || sealed + staged_ == limit) {
          const std::size_t n = std::exchange(staged_, 0);
          sealed += outbox_->Seal(ssl, staging_.get(), n, ec);
          if (ec) break;
        }
      }
      if (ec) break;
    }
    staged_ = 0;
    outbox_->Taken(sealed);
    return sealed;
  }

  asio::ip::tcp::socket socket_;
  std::unique_ptr<Outbox> outbox_;  // declared before tls_, whose engine writes into it: outlives it
  std::unique_ptr<TlsStream> tls_;
  bool holdUnsent_ = false;
  std::unique_ptr<std::uint8_t[]> staging_;  // a record that spans two buffers
  std::size_t staged_ = 0;                   // always 0 between calls
};

}  // namespace vrqnd::net
