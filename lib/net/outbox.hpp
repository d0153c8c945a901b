#pragma once

#include <asio.hpp>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "block_queue.hpp"

namespace vrqnd::net {

// The TLS records of one connection on their way to its socket, once the handshake is done.
// The engine writes each record straight in here (see Attach), and the records leave in
// large socket writes: a busy stream costs a few writes per few hundred kilobytes, and each
// record is copied once on its way, instead of a write, two buffer copies and a reactor turn
// for every 16 KiB record. A drain completes once the bytes before it are on the socket, as a
// socket write does, and is cancelled as one is.
class Outbox {
 public:
  // Bytes one socket write takes at most, and in how many pieces.
  static constexpr std::size_t kMaxWrite = 1024 * 1024;
  static constexpr std::size_t kMaxBuffers = 16;

  explicit Outbox(asio::ip::tcp::socket& socket)
      : socket_(socket), progress_(socket.get_executor(), asio::steady_timer::time_point::max()) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // From now on what `ssl` writes comes here; what it reads still comes through the stream it
  // was made with. `ssl` must not outlive this outbox.
  void Attach(SSL* ssl);

  // Seals `size` bytes into records; returns how many were sealed (all, or none with `ec`).
  std::size_t Seal(SSL* ssl, const void* bytes, std::size_t size, asio::error_code& ec);
  // The last `plaintext` bytes sealed are on the socket once the records queued so far are.
  void Taken(std::size_t plaintext);

  // Completes with (error, `bytes`) once everything queued so far is on the socket.
  template <typename Token>
  auto AsyncDrain(std::size_t bytes, Token&& token) {
    return asio::async_compose<Token, void(asio::error_code, std::size_t)>(
        DrainOp{*this, queued_.Pushed(), bytes}, token, socket_);
  }

  // Writes what the socket takes now, without waiting. Nothing while a drain is writing.
  void SendNow(asio::error_code& ec);

  // Bytes queued and not yet on the socket.
  std::size_t Unsent() const { return queued_.Bytes(); }
  // Plaintext taken whose records are not wholly on the socket yet.
  std::size_t Held() const { return static_cast<std::size_t>(taken_ - delivered_); }
  bool Writing() const { return writing_; }

 private:
  static int write(BIO* bio, const char* data, int size);
  // The socket took the first `bytes` queued.
  void sent(std::size_t bytes);

  // One drain at a time writes the queued bytes to the socket; the others wait for it to move
  // on and take over once it is done, so bytes leave in the order they were queued.
  struct DrainOp {
    Outbox& outbox;
    std::uint64_t end;  // done once the bytes before this point are written
    std::size_t bytes;  // what the completion reports
    bool started = false;

    template <typename Self>
    void operator()(Self& self) {
      if (started) {
        // Back from the post below: completions never run inside the call that starts them.
        finish(self);
        return;
      }
      started = true;
      if (ready()) {
        asio::post(std::move(self));
        return;
      }
      step(self);
    }

    // The wait for the writing drain ended.
    template <typename Self>
    void operator()(Self& self, asio::error_code) {
      step(self);
    }

    // This drain's socket write ended.
    template <typename Self>
    void operator()(Self& self, asio::error_code ec, std::size_t n) {
      outbox.writing_ = false;
      outbox.sent(n);
      if (ec) outbox.failed_ = ec;
      outbox.progress_.cancel();
      step(self);
    }

    bool ready() const { return outbox.failed_ || outbox.queued_.Consumed() >= end; }

    template <typename Self>
    void finish(Self& self) {
      const bool written = outbox.queued_.Consumed() >= end;
      self.complete(written ? asio::error_code{} : outbox.failed_, bytes);
    }

    template <typename Self>
    void step(Self& self) {
      if (ready()) {
        finish(self);
      } else if (self.get_cancellation_state().cancelled() != asio::cancellation_type::none) {
        self.complete(asio::error::operation_aborted, 0);
      } else if (outbox.writing_) {
        outbox.progress_.async_wait(std::move(self));
      } else {
        outbox.writing_ = true;
        outbox.gather_.clear();
        outbox.queued_.Gather(outbox.gather_, kMaxWrite, kMaxBuffers);
        outbox.socket_.async_write_some(outbox.gather_, std::move(self));
      }
    }
  };

  asio::ip::tcp::socket& socket_;
  BlockQueue queued_;
  std::vector<asio::const_buffer> gather_;  // the one socket write in flight
  asio::steady_timer progress_;             // waiting drains sleep on it until the writer moves on
  bool writing_ = false;
  asio::error_code failed_;  // a failed socket write: every later drain reports it
  // Plaintext counted from the first byte ever taken, and where it stands in the records.
  struct Mark {
    std::uint64_t plaintext = 0;  // plaintext taken up to here
    std::uint64_t queued = 0;     // ends in the records once these bytes are written
  };
  std::deque<Mark> marks_;  // one per take whose records are not wholly written
  std::uint64_t taken_ = 0;
  std::uint64_t delivered_ = 0;
};

}  // namespace vrqnd::net
