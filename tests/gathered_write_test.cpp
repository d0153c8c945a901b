// One write of many more buffers than Asio gathers at once, on a connection that takes only
// part of it: the bytes taken are the buffers' first bytes in order, and the rest goes later.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <string>
#include <vector>

#include "net/gathered_write.hpp"

namespace vrqnd {
namespace {

using asio::ip::tcp;

TEST(GatheredWrite, ManyBuffersLeaveInOrderAndAFullConnectionTakesPart) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Small buffers, so the connection fills long before the write is done.
  acceptor.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  tcp::socket writer(io), reader(io);
  writer.open(tcp::v4());
  writer.set_option(asio::socket_base::send_buffer_size(16 * 1024));
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(reader);
  writer.non_blocking(true);

  // 3,000 buffers of 1 to 1,400 bytes, each byte telling where it sits: about 1.4 MB, far more
  // than the connection holds while nobody reads.
  std::string all;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 3000; ++i) {
    sizes.push_back(i % 3 == 0 ? 1 : 1 + (i * 37) % 1400);
    for (std::size_t k = 0; k < sizes.back(); ++k) all.push_back(static_cast<char>((all.size() * 131) >> 3));
  }
  std::vector<asio::const_buffer> buffers;
  for (std::size_t i = 0, at = 0; i < sizes.size(); at += sizes[i++]) buffers.emplace_back(all.data() + at, sizes[i]);

  std::string received;
  std::size_t sent = 0;
  bool wasFull = false;
  while (sent < all.size()) {
    // Skips what went out already, as the caller does.
    std::vector<asio::const_buffer> rest;
    for (std::size_t i = 0, at = 0; i < sizes.size(); at += sizes[i++]) {
      if (at + sizes[i] <= sent) continue;
      const std::size_t skip = sent > at ? sent - at : 0;
      rest.emplace_back(all.data() + at + skip, sizes[i] - skip);
    }
    asio::error_code ec;
    const std::size_t n = net::writeNowGathered(writer, rest, ec);
    if (ec) {
      ASSERT_EQ(ec, asio::error::would_block) << ec.message();
      ASSERT_EQ(n, 0u);
    }
    sent += n;
    if (sent < all.size()) {
      wasFull = true;
      std::vector<char> chunk(256 * 1024);
      received.append(chunk.data(), reader.read_some(asio::buffer(chunk)));
    }
  }
  EXPECT_TRUE(wasFull) << "the connection never filled: the partial write went untested";
  writer.shutdown(tcp::socket::shutdown_send);
  asio::error_code ec;
  std::vector<char> chunk(256 * 1024);
  while (!ec) received.append(chunk.data(), reader.read_some(asio::buffer(chunk), ec));
  EXPECT_EQ(ec, asio::error::eof);
  ASSERT_EQ(received.size(), all.size());
  EXPECT_TRUE(received == all) << "bytes out of order";
}

}  // namespace
}  // namespace vrqnd
