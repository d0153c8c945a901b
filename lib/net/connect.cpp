/*
 * Races the name lookup and then the connect against one absolute timer, so time spent on the
 * first is lost to the second, and separately sets the options of a connected socket.
 */
#include "net/connect.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "net/tcp_options.hpp"

namespace vrqnd::net {

namespace {
using asio::use_awaitable;
using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;
}  // namespace

asio::awaitable<bool> connectWithin(asio::ip::tcp::socket& socket, const std::string& host, std::int64_t port,
                                    asio::steady_timer& deadline) {
  if (port < 0 || port > 65535) co_return false;
  asio::ip::tcp::resolver resolver(socket.get_executor());
  auto resolved = co_await (resolver.async_resolve(host, std::to_string(port), as_tuple(use_awaitable)) ||
                            deadline.async_wait(as_tuple(use_awaitable)));
  // Index 0 means the lookup ended before the timer, whose wait was then cancelled; as_tuple
  // returns errors as values, so the lookup's own error code still has to be checked.
  if (resolved.index() != 0 || std::get<0>(std::get<0>(resolved))) co_return false;
  // The caller may have pulled the deadline in (it gave up) while the name was resolved.
  if (deadline.expiry() <= asio::steady_timer::clock_type::now()) co_return false;
  auto endpoints = std::get<1>(std::get<0>(resolved));
  auto result = co_await (asio::async_connect(socket, endpoints, as_tuple(use_awaitable)) ||
                          deadline.async_wait(as_tuple(use_awaitable)));
  co_return result.index() == 0 && !std::get<0>(std::get<0>(result));
}

void prepareConnection(asio::ip::tcp::socket& socket) {
  // Errors stored here are dropped, so a refused option does not reach the caller.
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  limitSilentPeer(socket);
  socket.non_blocking(true, ignored);
}

}  // namespace vrqnd::net
