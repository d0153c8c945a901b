#pragma once

#include <asio.hpp>
#include <cstddef>
#include <utility>

#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/detail/bind_handler.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/socket_ops.hpp>
#include <cerrno>
#include <cstring>
#define VRQND_DRAINED_READ 1
#endif

namespace vrqnd::net {

// Asks the kernel to tell, with every read on this connection, whether more is waiting (Linux's
// TCP_INQ): what asyncReadDrained needs to leave out the read that can only fail. Once per
// connection; false where the kernel does not offer it (the reads then go as Asio's do).
bool askForReadHints(asio::ip::tcp::socket& socket);

// Reads what has arrived on a plain TCP connection, as async_read_some does, with one
// difference: when the kernel said with the last read that nothing more was waiting (neither
// bytes nor the stream's end), the next read waits for the kernel's readiness event instead of
// first trying a read that can only fail. Asio tries that read first unless the last one found
// the end of the stream; at a camera's pace, one burst of packets per wake-up, it is a quarter
// of the system calls. A wait for readability instead (async_wait) costs Asio an epoll_ctl per
// wait, so the read is one reactor operation of our own, on Linux's epoll reactor; elsewhere,
// and without askForReadHints, it reads as async_read_some does.
template <typename Token>
auto asyncReadDrained(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, Token&& token);

#if defined(VRQND_DRAINED_READ)
namespace detail {

using asio::detail::reactor;
using asio::detail::reactor_op;

// Reaches the socket's reactor state, which Asio keeps protected.
struct SocketAccess : asio::ip::tcp::socket {
  static auto& implementation(asio::ip::tcp::socket& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation();
  }
};

// Cancels a pending read, as Asio's own per-operation cancellation does.
class DrainedReadCancel {
 public:
  DrainedReadCancel(reactor* r, reactor::per_descriptor_data* data, asio::detail::socket_type fd)
      : reactor_(r), data_(data), fd_(fd) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(fd_, *data_, reactor::read_op, this);
    }
  }

 private:
  reactor* reactor_;
  reactor::per_descriptor_data* data_;
  asio::detail::socket_type fd_;
};

template <typename Handler, typename IoExecutor>
class DrainedReadOp : public reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(DrainedReadOp);

  DrainedReadOp(asio::detail::socket_type fd, asio::mutable_buffer buffer, Handler& handler,
                const IoExecutor& ioExecutor)
      : reactor_op(asio::error_code(), &DrainedReadOp::perform, &DrainedReadOp::complete),
        fd_(fd),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, ioExecutor) {}

 private:
  static status perform(reactor_op* base) {
    auto* o = static_cast<DrainedReadOp*>(base);
    iovec part{o->buffer_.data(), o->buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    for (;;) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(o->fd_, &message, 0);
      if (n > 0) {
        o->bytes_transferred_ = static_cast<std::size_t>(n);
        // The kernel's count of what is still waiting; it counts the stream's end as waiting.
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
          if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
            int waiting = 0;
            std::memcpy(&waiting, CMSG_DATA(c), sizeof waiting);
            if (waiting == 0) return done_and_exhausted;
          }
        }
        return done;
      }
      if (n == 0) {
        o->ec_ = asio::error::eof;
        return done_and_exhausted;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = asio::error_code(errno, asio::error::get_system_category());
      return done;
    }
  }

  static void complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
    auto* o = static_cast<DrainedReadOp*>(base);
    ptr p = {asio::detail::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(o->work_));
    // The handler is moved out before the operation's memory goes, as Asio's own operations do.
    asio::detail::binder2<Handler, asio::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                          o->bytes_transferred_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

  asio::detail::socket_type fd_;
  asio::mutable_buffer buffer_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

struct InitiateDrainedRead {
  template <typename Handler>
  void operator()(Handler&& handler, asio::ip::tcp::socket* socket, asio::mutable_buffer buffer) const {
    using Decayed = std::decay_t<Handler>;
    using IoExecutor = asio::ip::tcp::socket::executor_type;
    auto& impl = SocketAccess::implementation(*socket);
    asio::error_code ec;
    if (buffer.size() == 0 || impl.socket_ == asio::detail::invalid_socket ||
        (!(impl.state_ & asio::detail::socket_ops::non_blocking) &&
         !asio::detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, ec))) {
      // Nothing of ours to add: Asio's own read completes these at once, as it should.
      socket->async_read_some(buffer, std::forward<Handler>(handler));
      return;
    }
    auto& reactor = asio::use_service<asio::detail::reactor>(
        asio::query(socket->get_executor(), asio::execution::context));
    Decayed h(std::forward<Handler>(handler));
    const bool continuation = asio_handler_cont_helpers::is_continuation(h);
    auto slot = asio::get_associated_cancellation_slot(h);
    using Op = DrainedReadOp<Decayed, IoExecutor>;
    typename Op::ptr p = {asio::detail::addressof(h), Op::ptr::allocate(h), nullptr};
    p.p = new (p.v) Op(impl.socket_, buffer, h, socket->get_executor());
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<DrainedReadCancel>(&reactor, &impl.reactor_data_, impl.socket_);
    }
    reactor.start_op(reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
    p.v = p.p = nullptr;
  }
};

}  // namespace detail

inline bool askForReadHints(asio::ip::tcp::socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

template <typename Token>
auto asyncReadDrained(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, Token&& token) {
  return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(detail::InitiateDrainedRead{},
                                                                          token, &socket, buffer);
}
#else
inline bool askForReadHints(asio::ip::tcp::socket&) { return false; }

template <typename Token>
auto asyncReadDrained(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, Token&& token) {
  return socket.async_read_some(buffer, std::forward<Token>(token));
}
#endif

}  // namespace vrqnd::net
