#include "server/outgoing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/event_wire.hpp"

namespace vrqnd {
namespace {

using testing::eventWire;

std::string flatten(const std::vector<asio::const_buffer>& buffers) {
  std::string out;
  for (const auto& b : buffers) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An interleaved frame of `payload` bytes whose bytes tell where they sit.
std::string frameOf(std::size_t payload, int channel = 0) {
  std::string f{'$', static_cast<char>(channel), static_cast<char>(payload >> 8), static_cast<char>(payload & 0xff)};
  for (std::size_t i = 0; i < payload; ++i) f.push_back(static_cast<char>((i * 7 + payload) & 0xff));
  return f;
}

// Everything the queue holds, written in pieces of `writeSize` bytes as a slow socket would take them.
std::string drain(OutgoingQueue& q, std::size_t writeSize) {
  std::string out;
  while (!q.Empty()) {
    std::vector<asio::const_buffer> buffers;
    const std::size_t gathered = q.Gather(buffers, writeSize);
    EXPECT_EQ(gathered, std::min(writeSize, q.Bytes()));
    EXPECT_LE(buffers.size(), OutgoingQueue::kMaxBuffers);
    const std::string bytes = flatten(buffers);
    EXPECT_EQ(bytes.size(), gathered);
    out += bytes;
    q.Consume(gathered);
  }
  return out;
}

const std::string kFirst{'$', 0, 0, 3, 'a', 'b', 'c'};
const std::string kSecond{'$', 1, 0, 0};

TEST(OutgoingQueue, GatherIsTheMessagesWholeAndInOrder) {
  OutgoingQueue q;
  q.Push("image", bytesOf(kFirst));
  q.Push("pin", "1765000000");
  q.Push("image", bytesOf(kSecond));
  q.Push("camera-id", "");
  const std::string expected = eventWire("image", kFirst) + eventWire("pin", "1765000000") +
                               eventWire("image", kSecond) + eventWire("camera-id", "");
  EXPECT_EQ(q.Bytes(), expected.size());
  EXPECT_EQ(q.Size(), 4u);

  std::vector<asio::const_buffer> buffers;
  EXPECT_EQ(q.Gather(buffers, 1 << 20), expected.size());
  EXPECT_EQ(flatten(buffers), expected);
}

// Every frame framed straight into the blocks: the bytes written are exactly
// "==EVENT:image==" + frame + "==END==" per message, in order, wherever the block boundaries
// and the writes fall.
TEST(OutgoingQueue, FramesAreFramedIntoBlocksExactlyAndInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> payloads;
    std::size_t writeSize;
  };
  const std::size_t block = OutgoingQueue::kBlockSize;
  const std::vector<Case> cases = {
      {"camera frames, whole writes", std::vector<std::size_t>(200, 1246), 1 << 20},
      {"largest frame alone", {65535}, 1 << 20},
      {"largest frames back to back", {65535, 65535, 65535}, 1 << 20},
      {"largest frame after a small one", {20, 65535, 20}, 1 << 20},
      // A message is 15 + 4 + payload + 7 bytes.
      {"a message ending on the block's last byte", {block - 26, 100}, 1 << 20},
      {"a message ending one byte past the block", {block - 25, 100}, 1 << 20},
      {"a closing marker split by the block's end", {block - 29, 100}, 1 << 20},
      {"a head split by the block's end", {block - 36, 100}, 1 << 20},
      {"small frames past several blocks", std::vector<std::size_t>(3000, 200), 1 << 20},
      {"written a byte at a time", {65535, 20, 200}, 1},
      {"written in odd pieces", std::vector<std::size_t>(300, 1400), 4099},
      {"written in pieces larger than a block", {65535, 65535, 1400, 65535}, block + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingQueue q;
    std::string expected;
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      const std::string frame = frameOf(c.payloads[i], static_cast<int>(i % 2));
      q.Push("image", bytesOf(frame));
      expected += "==EVENT:image==" + frame + "==END==";
    }
    EXPECT_EQ(q.Size(), c.payloads.size());
    EXPECT_EQ(q.Bytes(), expected.size());
    EXPECT_EQ(drain(q, c.writeSize), expected);
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_EQ(q.Bytes(), 0u);
  }
}

TEST(OutgoingQueue, GatherStopsAtTheLimitAndConsumeKeepsTheRest) {
  OutgoingQueue q;
  for (char c = '0'; c <= '9'; ++c) q.Push(std::string{'n', c}, std::string(100, 'x'));
  const std::size_t each = eventWire("n0", std::string(100, 'x')).size();
  std::vector<asio::const_buffer> buffers;
  EXPECT_EQ(q.Gather(buffers, 250), 250u);
  EXPECT_EQ(flatten(buffers).size(), 250u);
  q.Consume(250);  // two whole messages and part of the third
  EXPECT_EQ(q.Size(), 8u);
  EXPECT_EQ(q.Bytes(), 10 * each - 250);
  q.Consume(3 * each - 250);
  EXPECT_EQ(q.Size(), 7u);
  buffers.clear();
  q.Gather(buffers, each);
  EXPECT_EQ(flatten(buffers), eventWire("n3", std::string(100, 'x')));
  q.Consume(7 * each);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Bytes(), 0u);
}

TEST(OutgoingQueue, NameAtFindsTheMessageAWriteFailedIn) {
  OutgoingQueue q;
  q.Push("image", std::string(10, 'x'));  // 15 + 10 + 7 = 32 bytes
  q.Push("pin", "1");                     // 13 + 1 + 7 = 21 bytes
  EXPECT_EQ(q.NameAt(0), "image");
  EXPECT_EQ(q.NameAt(31), "image");
  EXPECT_EQ(q.NameAt(32), "pin");
  EXPECT_EQ(q.NameAt(1000), "pin");
  q.Consume(20);  // offsets count from the first byte not yet written
  EXPECT_EQ(q.NameAt(11), "image");
  EXPECT_EQ(q.NameAt(12), "pin");
}

// A message whose first bytes already went out in a write of its own is queued from where that
// write stopped: in the head, the data or the end marker.
TEST(OutgoingQueue, TheRestOfAMessageIsQueuedFromWhereTheWriteStopped) {
  const std::string frame = frameOf(100);
  const std::string whole = eventWire("image", frame);
  const std::size_t head = whole.find('$');
  const struct {
    const char* name;
    std::size_t written;
  } cases[] = {{"none", 0},
               {"inside the head", 3},
               {"the head", head},
               {"inside the data", head + 50},
               {"the data", head + frame.size()},
               {"inside the end marker", whole.size() - 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingQueue q;
    q.Push("image", bytesOf(frame), c.written);
    q.Push("pin", "1");
    EXPECT_EQ(q.Size(), 2u);
    EXPECT_EQ(q.NameAt(0), "image");
    EXPECT_EQ(q.NameAt(whole.size() - c.written), "pin");
    EXPECT_EQ(drain(q, 7), whole.substr(c.written) + eventWire("pin", "1"));
    EXPECT_EQ(q.Size(), 0u);
  }
}

// A connection that holds what it took (records not yet on the socket) has taken the bytes,
// but their messages have not left: they still count, and a failure names the first of them.
TEST(OutgoingQueue, MessagesTheConnectionStillHoldsCountAsWaiting) {
  OutgoingQueue q;
  q.Push("image", std::string(10, 'x'));  // 32 bytes
  q.Push("pin", "1");                     // 21 bytes
  q.Push("image", std::string(10, 'x'));  // 32 bytes
  q.Consume(53, /*held=*/53);             // both first messages taken, none on the socket
  EXPECT_EQ(q.Bytes(), 32u);
  EXPECT_EQ(q.Size(53), 3u);
  EXPECT_EQ(q.NameAt(0, 53), "image");
  EXPECT_EQ(q.Size(21), 2u);  // the first is out, the second still on its way
  EXPECT_EQ(q.NameAt(0, 21), "pin");
  EXPECT_EQ(q.NameAt(21, 21), "image");
  q.Consume(0, /*held=*/21);  // what left meanwhile is forgotten
  EXPECT_EQ(q.Size(21), 2u);
  q.Consume(32, /*held=*/0);  // everything on the socket
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_TRUE(q.Empty());
}

// A write in flight holds the gathered buffers while more messages arrive; those buffers
// must stay valid however the queue grows.
TEST(OutgoingQueue, GatheredBuffersSurviveLaterPushes) {
  OutgoingQueue q;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::string data = std::to_string(1765000000 + i);
    q.Push("pin", data);
    q.Push("image", bytesOf(kFirst));
    expected += eventWire("pin", data) + eventWire("image", kFirst);
  }
  std::vector<asio::const_buffer> inFlight;
  ASSERT_EQ(q.Gather(inFlight, 1 << 20), expected.size());
  for (int i = 0; i < 20000; ++i) q.Push("camera-id", "cam");
  EXPECT_EQ(flatten(inFlight), expected);
}

// A backlog as large as the forwarding cap is given back once written, and steady flow
// keeps reusing the same block instead of allocating.
TEST(OutgoingQueue, MemoryReturnsAfterABacklog) {
  OutgoingQueue q;
  const std::string frame = frameOf(1400);
  while (q.Bytes() < 2 * 1024 * 1024) q.Push("image", bytesOf(frame));
  EXPECT_GE(q.Capacity(), q.Bytes());
  drain(q, 1 << 20);
  EXPECT_LE(q.Capacity(), 3 * OutgoingQueue::kBlockSize);
  const std::size_t settled = q.Capacity();
  for (int i = 0; i < 10000; ++i) {
    q.Push("image", bytesOf(frame));
    std::vector<asio::const_buffer> buffers;
    q.Consume(q.Gather(buffers, 1 << 20));
  }
  EXPECT_EQ(q.Capacity(), settled);
}

}  // namespace
}  // namespace vrqnd
