#include "ops/endpoint.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "log.hpp"
#include "ops/http_request.hpp"
#include "version.hpp"

namespace vrqnd {

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kExposition = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

std::size_t connectionToClose(std::span<const bool> answering) {
  for (std::size_t i = 0; i < answering.size(); ++i) {
    if (!answering[i]) return i;
  }
  return 0;
}

OpsEndpoint::OpsEndpoint(const asio::any_io_executor& executor, std::string cameraId, Sources sources)
    : cameraId_(std::move(cameraId)), sources_(std::move(sources)), acceptor_(executor) {}

std::optional<std::string> OpsEndpoint::Listen(const std::string& host, std::uint16_t port) {
  asio::error_code ec;
  const auto failed = [&](std::string_view step) {
    return fmt::format("metrics endpoint cannot {} {}: {}", step,
                       escapeForLog(host.empty() ? "127.0.0.1" : host), ec.message());
  };
  const auto address = asio::ip::make_address(host.empty() ? "127.0.0.1" : host, ec);
  if (ec) return failed(fmt::format("listen on port {} of", port));
  const asio::ip::tcp::endpoint where(address, port);
  acceptor_.open(where.protocol(), ec);
  if (ec) return failed("open");
#ifndef _WIN32
  // A restarted bridge takes its port back at once, whatever connections linger in TIME_WAIT.
  // (On Windows the same option would let another program take over the port.)
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  acceptor_.bind(where, ec);
  if (ec) return failed(fmt::format("listen on port {} of", port));
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed(fmt::format("listen on port {} of", port));
  return std::nullopt;
}

void OpsEndpoint::Run() {
  // The endpoint lives as long as the process, like the event loop.
  asio::co_spawn(acceptor_.get_executor(), acceptThread(), asio::detached);
}

asio::awaitable<void> OpsEndpoint::acceptThread() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: wait a moment instead of spinning on the error.
      asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    makeRoom();
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

void OpsEndpoint::makeRoom() {
  // Every accept keeps the live connections within the limit, so they fit.
  std::array<Connection*, kMaxConnections> live{};
  std::array<bool, kMaxConnections> answering{};
  std::size_t n = 0;
  for (Connection& c : open_) {
    if (c.closing || n == kMaxConnections) continue;
    live[n] = &c;
    answering[n++] = c.answering;
  }
  if (n < kMaxConnections) return;
  Connection& victim = *live[connectionToClose(std::span<const bool>(answering.data(), n))];
  victim.closing = true;
  // Its pending read or write ends with the error, and its coroutine with it.
  asio::error_code ignored;
  victim.socket->close(ignored);
}

std::string OpsEndpoint::answer(std::string_view method, std::string_view path) const {
  const bool head = method == "HEAD";
  const bool known = path == "/healthz" || path == "/metrics";
  // The path is judged before the method: POST /other gets 404, POST /metrics gets 405.
  if (!known) return httpResponse(404, kText, "not found\n", !head);
  if (method != "GET" && !head) return httpResponse(405, kText, "only GET and HEAD\n");
  if (path == "/healthz") {
    const bool healthy = sources_.healthy();
    return httpResponse(healthy ? 200 : 503, kText, healthy ? "ok\n" : "unavailable\n", !head);
  }
  return httpResponse(200, kExposition, renderMetrics(sources_.figures(), cameraId_, kVersion), !head);
}

asio::awaitable<void> OpsEndpoint::serve(asio::ip::tcp::socket socket) {
  const auto self = open_.insert(open_.end(), Connection{.socket = &socket});
  const auto accepted = asio::steady_timer::clock_type::now();
  asio::steady_timer deadline(socket.get_executor(), accepted + kRequestHeadTimeLimit);
  std::string received(kMaxRequestHead, '\0');
  std::size_t have = 0;
  std::string reply;
  for (;;) {
    auto read = co_await (socket.async_read_some(asio::buffer(received.data() + have, received.size() - have),
                                                 as_tuple(use_awaitable)) ||
                          deadline.async_wait(as_tuple(use_awaitable)));
    if (read.index() != 0) break;  // out of time: closed without an answer
    auto [ec, n] = std::get<0>(read);
    if (ec) break;
    have += n;
    const RequestHead head = parseRequestHead(std::string_view(received.data(), have));
    if (head.state == RequestHead::State::kIncomplete) continue;
    if (head.state == RequestHead::State::kBad) {
      reply = httpResponse(400, kText, "bad request\n");
    } else if (head.state == RequestHead::State::kTooLarge) {
      reply = httpResponse(431, kText, "request header too large\n");
    } else {
      reply = answer(head.method, head.path);
    }
    break;
  }
  if (!reply.empty() && !self->closing) {
    deadline.expires_at(accepted + kConnectionTimeLimit);
    self->answering = true;
    auto written = co_await (asio::async_write(socket, asio::buffer(reply), as_tuple(use_awaitable)) ||
                             deadline.async_wait(as_tuple(use_awaitable)));
    self->answering = false;
    asio::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    // Left unread, what the client still sends would reset the connection and could take the
    // answer with it: read to its end, within the same time limit.
    for (bool more = written.index() == 0 && !self->closing; more;) {
      auto drained = co_await (socket.async_read_some(asio::buffer(received), as_tuple(use_awaitable)) ||
                               deadline.async_wait(as_tuple(use_awaitable)));
      more = drained.index() == 0 && !std::get<0>(std::get<0>(drained));
    }
  }
  asio::error_code ignored;
  socket.close(ignored);
  open_.erase(self);
}

}  // namespace vrqnd
