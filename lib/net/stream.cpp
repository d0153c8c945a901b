#include "net/stream.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <cerrno>
#include <climits>
#include <new>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace vrqnd::net {

Stream::~Stream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

SSL* Stream::useTls(SSL_CTX* context) {
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) throw std::bad_alloc();
  // OpenSSL works the socket itself, which never blocks (on Windows too, where Asio leaves
  // sockets blocking unless told).
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
  SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
  // A write may end after any whole record, and a record the socket took in part is finished
  // from the same bytes at their new address.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_connect_state(ssl_);
  return ssl_;
}

asio::error_code Stream::tlsError(int result, Want& want) {
  const int error = SSL_get_error(ssl_, result);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      want = Want::kRead;
      return asio::error::would_block;
    case SSL_ERROR_WANT_WRITE:
      want = Want::kWrite;
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
      if (const unsigned long queued = ERR_get_error(); queued != 0) {
        return {static_cast<int>(queued), asio::error::get_ssl_category()};
      }
#ifdef _WIN32
      const int code = WSAGetLastError();
#else
      const int code = errno;
#endif
      if (code == 0) return asio::ssl::error::stream_truncated;
      return {code, asio::error::get_system_category()};
    }
    default: {
      const unsigned long queued = ERR_get_error();
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return asio::ssl::error::stream_truncated;
      if (queued == 0) return asio::error::fault;
      return {static_cast<int>(queued), asio::error::get_ssl_category()};
    }
  }
}

std::size_t Stream::tlsRead(asio::mutable_buffer buffer, asio::error_code& ec, Want& want) {
  // The closed socket's number may be another connection's by now: never touch it.
  if (!socket_.is_open()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  if (buffer.size() == 0) {
    ec = {};
    return 0;
  }
  ERR_clear_error();
  const int n =
      SSL_read(ssl_, buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)));
  if (n > 0) {
    ec = {};
    return static_cast<std::size_t>(n);
  }
  ec = tlsError(n, want);
  return 0;
}

std::size_t Stream::tlsWriteOne(asio::const_buffer buffer, asio::error_code& ec, Want& want) {
  if (!socket_.is_open()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  ERR_clear_error();
  const int n =
      SSL_write(ssl_, buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)));
  if (n > 0) {
    ec = {};
    retryLength_ = 0;
    return static_cast<std::size_t>(n);
  }
  ec = tlsError(n, want);
  // One record at most is made per call: that many bytes, or fewer, wait in it.
  if (ec == asio::error::would_block)
    retryLength_ = std::min<std::size_t>(buffer.size(), SSL3_RT_MAX_PLAIN_LENGTH);
  return 0;
}

asio::awaitable<asio::error_code> Stream::handshake() {
  for (;;) {
    if (!socket_.is_open()) co_return asio::error::bad_descriptor;
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) co_return asio::error_code{};
    Want want = Want::kRead;
    const asio::error_code ec = tlsError(result, want);
    if (ec != asio::error::would_block) co_return ec;
    auto [waited] = co_await socket_.async_wait(
        want == Want::kRead ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write,
        asio::experimental::as_tuple(asio::use_awaitable));
    if (waited) co_return waited;
  }
}

}  // namespace vrqnd::net
