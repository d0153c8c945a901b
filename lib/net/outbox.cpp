#include "net/outbox.hpp"

#include <asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

#include <limits>
#include <stdexcept>

namespace vrqnd::net {

namespace {

long control(BIO*, int command, long, void*) {
  // OpenSSL flushes after a handshake flight and asks what is pending: nothing ever is here.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

}  // namespace

int Outbox::write(BIO* bio, const char* data, int size) {
  auto* outbox = static_cast<Outbox*>(BIO_get_data(bio));
  if (outbox == nullptr || size < 0) return -1;
  outbox->queued_.Append(data, static_cast<std::size_t>(size));
  return size;
}

void Outbox::Attach(SSL* ssl) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vr-qnd outbox");
    if (m == nullptr || BIO_meth_set_write(m, &Outbox::write) != 1 || BIO_meth_set_ctrl(m, control) != 1 ||
        BIO_meth_set_create(m, create) != 1) {
      throw std::runtime_error("cannot make the TLS output method");
    }
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio == nullptr) throw std::runtime_error("cannot make the TLS output");
  BIO_set_data(bio, this);
  // The engine's one BIO serves both ways with a reference for each: the read side keeps its
  // own when the write side lets go of it.
  SSL_set0_wbio(ssl, bio);
  // Nothing here ever waits, so one call seals everything it is given.
  SSL_clear_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
}

std::size_t Outbox::Seal(SSL* ssl, const void* bytes, std::size_t size, asio::error_code& ec) {
  if (size == 0) return 0;
  ERR_clear_error();
  std::size_t written = 0;
  if (SSL_write_ex(ssl, bytes, size, &written) == 1) return written;
  const unsigned long error = ERR_get_error();
  ec = error != 0 ? asio::error_code(static_cast<int>(error), asio::error::get_ssl_category())
                  : asio::error::make_error_code(asio::error::no_recovery);
  return 0;
}

void Outbox::Taken(std::size_t plaintext) {
  if (plaintext == 0) return;
  taken_ += plaintext;
  marks_.push_back({taken_, queued_.Pushed()});
}

void Outbox::sent(std::size_t bytes) {
  queued_.Consume(bytes);
  while (!marks_.empty() && marks_.front().queued <= queued_.Consumed()) {
    delivered_ = marks_.front().plaintext;
    marks_.pop_front();
  }
}

void Outbox::SendNow(asio::error_code& ec) {
  ec = failed_;
  while (!ec && !writing_ && !queued_.Empty()) {
    gather_.clear();
    queued_.Gather(gather_, kMaxWrite, kMaxBuffers);
    const std::size_t n = socket_.write_some(gather_, ec);
    sent(n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      break;
    }
    if (ec) failed_ = ec;
  }
}

}  // namespace vrqnd::net
