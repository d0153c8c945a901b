// Reads that skip the try after the kernel said nothing more was waiting must still see every
// byte that arrives later, whenever it arrives, and end on the stream's end (also when it came
// with the last bytes), on cancellation and on close.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "net/drained_read.hpp"

namespace vrqnd {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected loopback pair on one io_context: `reader` is read with asyncReadDrained, `peer`
// writes with blocking writes.
class DrainedRead : public ::testing::Test {
 protected:
  DrainedRead() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    reader.non_blocking(true);
#ifdef __linux__
    EXPECT_TRUE(net::askForReadHints(reader));
#endif
  }

  struct Result {
    asio::error_code ec;
    std::string bytes;
  };

  // Starts one read into `buffer`, and runs the loop until it completes (or 5 s pass).
  std::optional<Result> readOnce(std::size_t buffer = 4096) {
    std::optional<Result> result;
    data.assign(buffer, '\0');
    start(result);
    io.restart();
    io.run_for(5s);
    return result;
  }

  void start(std::optional<Result>& result, asio::cancellation_slot slot = {}) {
    net::asyncReadDrained(reader, asio::buffer(data),
                          asio::bind_cancellation_slot(slot, [&](asio::error_code ec, std::size_t n) {
                            result = Result{ec, data.substr(0, n)};
                          }));
  }

  void write(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }

  asio::io_context io{1};
  tcp::socket reader{io}, peer{io};
  std::string data;
};

TEST_F(DrainedRead, BytesThatArriveAfterAShortReadAreReadWheneverTheyCome) {
  write("first");
  auto got = readOnce();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ec);
  EXPECT_EQ(got->bytes, "first");  // nothing more waiting: the next read does not try first

  {
    SCOPED_TRACE("before the next read is started, the loop idle");
    write("second");
    got = readOnce();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "second");
  }
  {
    SCOPED_TRACE("while the loop runs with no read pending");
    write("third");
    asio::steady_timer tick(io, 50ms);  // the reactor waits, and sees the socket ready, meanwhile
    tick.async_wait([](asio::error_code) {});
    io.restart();
    io.run();
    got = readOnce();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "third");
  }
  {
    SCOPED_TRACE("after the read is pending");
    std::optional<Result> pending;
    data.assign(4096, '\0');
    start(pending);
    io.restart();
    io.run_for(50ms);
    EXPECT_FALSE(pending) << "nothing was there to read";
    write("fourth");
    io.restart();
    io.run_for(5s);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->bytes, "fourth");
  }
}

TEST_F(DrainedRead, AFullBufferIsReadOnInOrder) {
  const std::string sent = "0123456789abcdefghij";
  write(sent);
  std::string received;
  while (received.size() < sent.size()) {
    auto got = readOnce(6);
    ASSERT_TRUE(got) << "after " << received.size() << " bytes";
    ASSERT_FALSE(got->ec);
    received += got->bytes;
  }
  EXPECT_EQ(received, sent);
}

TEST_F(DrainedRead, TheStreamsEndIsEofAlsoWhenItCameWithTheLastBytes) {
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "the read pending when bytes and end arrive together" : "no read pending");
    if (pending) {
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      peer = tcp::socket(io);
      reader = tcp::socket(io);
      peer.connect(acceptor.local_endpoint());
      acceptor.accept(reader);
      reader.non_blocking(true);
      net::askForReadHints(reader);
    }
    std::optional<Result> got;
    if (pending) {
      // One readiness event for both: the read that takes the bytes must not be the last one.
      data.assign(4096, '\0');
      start(got);
      io.restart();
      io.run_for(20ms);
      ASSERT_FALSE(got);
    }
    write("last");
    peer.shutdown(tcp::socket::shutdown_send);
    std::string received;
    for (int i = 0; i < 3 && !(got && got->ec); ++i) {
      if (i > 0 || !pending) {
        got = readOnce();
      } else {
        io.restart();
        io.run_for(5s);
      }
      ASSERT_TRUE(got) << "read " << i << " never completed";
      received += got->bytes;
    }
    EXPECT_EQ(received, "last");
    EXPECT_EQ(got->ec, asio::error::eof);
  }
}

TEST_F(DrainedRead, CancelledOrClosedWhileWaitingEndsAborted) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "closed");
    asio::cancellation_signal signal;
    std::optional<Result> pending;
    data.assign(4096, '\0');
    start(pending, signal.slot());
    io.restart();
    io.run_for(20ms);
    ASSERT_FALSE(pending);
    if (cancel) {
      signal.emit(asio::cancellation_type::terminal);
    } else {
      reader.close();
    }
    io.restart();
    io.run_for(5s);
    ASSERT_TRUE(pending);
#ifndef __linux__
    // Elsewhere this is Asio's own read, and a close ends it with whatever error the system
    // gives (under Wine not operation_aborted).
    if (!cancel) {
      EXPECT_TRUE(pending->ec);
      continue;
    }
#endif
    EXPECT_EQ(pending->ec, asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace vrqnd
