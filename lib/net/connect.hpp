#pragma once

#include <asio.hpp>
#include <cstdint>
#include <string>

namespace vrqnd::net {

// Resolves `host` and connects `socket` to the first of its addresses that answers, all before
// `deadline` expires: one limit for the name and every address, so a host that drops SYNs
// cannot hold the caller for minutes per address. The caller sets the deadline, and gives up
// by setting it to a time past: no connect begins after that. False for a port outside
// 0-65535, a name that does not resolve, and a connect that fails or runs out of time.
asio::awaitable<bool> connectWithin(asio::ip::tcp::socket& socket, const std::string& host, std::int64_t port,
                                    asio::steady_timer& deadline);

// What every connection of the bridge carries once connected: no Nagle delay, the limits for a
// peer that goes silent, and non-blocking writes (a write that cannot go at once must never
// wedge the one thread).
void prepareConnection(asio::ip::tcp::socket& socket);

}  // namespace vrqnd::net
